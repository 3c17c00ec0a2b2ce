// One transaction of changes to the tabs' firewall tables, as the kernel
// takes it whole or not at all. Each change reads as the nft script line it
// stands for (batch_script): the kernel gets the same tables from the batch
// as nft gets from that script.
#pragma once

#include <string>
#include <vector>

#include "net_nft/rule_sets.h"

namespace quorvane::net_nft {

struct TableOp {
  enum class Kind {
    kDelete,       // "delete table inet T": refused when T is not there
    kCreate,       // "create table inet T { comment ... }": refused when T is there
    kLoad,         // "table inet T { ... }": the rule set added to T (made when missing)
    kAddElements,  // "add element inet T allow_dyn { ... }" for each element
  };
  Kind kind = Kind::kLoad;
  std::string table;
  // kCreate, kLoad: the daemon the table's comment names (empty: no comment).
  std::string identity;
  RuleSet rules;                     // kLoad
  std::vector<DynElement> elements;  // kAddElements
};
using TableBatch = std::vector<TableOp>;

TableOp delete_op(std::string table);
TableOp create_op(std::string table, std::string identity);
TableOp load_op(std::string table, std::string identity, RuleSet rules);
TableOp add_elements_op(std::string table, std::vector<DynElement> elements);

// The nft script the batch stands for, one change after the other.
std::string batch_script(const TableBatch& batch);

}  // namespace quorvane::net_nft
