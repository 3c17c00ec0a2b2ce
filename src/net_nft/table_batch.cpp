/*
 * Turns a TableBatch into the nft script it stands for: each helper builds a TableOp of one kind,
 * filling only the fields that kind uses, and batch_script writes the ops in batch order because
 * later changes to a table depend on what came before in the same transaction.
 */
#include "net_nft/table_batch.h"

namespace quorvane::net_nft {

TableOp delete_op(std::string table) {
  TableOp op;
  op.kind = TableOp::Kind::kDelete;
  op.table = std::move(table);
  return op;
}

// An empty identity makes a create without a comment.
TableOp create_op(std::string table, std::string identity) {
  TableOp op;
  op.kind = TableOp::Kind::kCreate;
  op.table = std::move(table);
  op.identity = std::move(identity);
  return op;
}

TableOp load_op(std::string table, std::string identity, RuleSet rules) {
  TableOp op;
  op.kind = TableOp::Kind::kLoad;
  op.table = std::move(table);
  op.identity = std::move(identity);
  op.rules = std::move(rules);
  return op;
}

TableOp add_elements_op(std::string table, std::vector<DynElement> elements) {
  TableOp op;
  op.kind = TableOp::Kind::kAddElements;
  op.table = std::move(table);
  op.elements = std::move(elements);
  return op;
}

std::string batch_script(const TableBatch& batch) {
  std::string out;
  for (const TableOp& op : batch) {
    switch (op.kind) {
      case TableOp::Kind::kDelete:
        out += "delete table inet " + op.table + "\n";
        break;
      case TableOp::Kind::kCreate:
        // The comment goes into the create itself: a table block after it
        // in the same transaction adds its chains but no longer sets it.
        out += "create table inet " + op.table;
        if (!op.identity.empty()) {
          out += " { comment \"" + std::string(kIdentityCommentPrefix) + op.identity + "\"; }";
        }
        out += "\n";
        break;
      case TableOp::Kind::kLoad:
        // The identity comment goes in after the table line; an empty identity leaves the rule set
        // text as it is.
        out += with_identity_comment(ruleset_script(op.table, op.rules), op.identity);
        break;
      case TableOp::Kind::kAddElements:
        // One add element line per element, so an op with no elements writes nothing.
        for (const DynElement& e : op.elements) {
          out += "add element inet " + op.table + " " + nft_dyn_element_text(e) + "\n";
        }
        break;
    }
  }
  return out;
}

}  // namespace quorvane::net_nft
