#pragma once
// The inet tables of this network namespace, each with its comment, read
// straight from the kernel (one netlink dump of the tables alone).
//
// Listing the ruleset through the nft program prints every rule, and each
// rule that matches a control group makes nft walk the whole group tree to
// name it: with a few hundred tabs that is seconds, on every start and every
// look at a tab's tables. The tables' own records (name and comment) cost
// nothing of the sort.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quorvane::net_nft {

// Table name -> its comment ("" when it has none).
using TableComments = std::map<std::string, std::string>;

// The inet tables and their comments; none when the kernel cannot be asked
// or its answer is not whole (refused, interrupted by a change, cut short):
// the caller then lists another way.
std::optional<TableComments> dump_inet_table_comments();

// Reads one datagram of a dump answering request `seq`: every message other
// than the end and an acknowledgement goes to `message` (header included),
// which says whether it could be read. `done` turns true at the dump's end.
// False for an error, another request's message, a message cut short, a dump
// the kernel marked interrupted or ended with an error code (or with an end
// too short to hold one), or a message `message` refused: the dump is then
// not the whole list.
using DumpMessage = std::function<bool(std::string_view message)>;
bool read_dump(std::string_view datagram, std::uint32_t seq, const DumpMessage& message, bool& done);

// Sends the dump request (its sequence number `seq`) on a socket of its own
// and reads the whole answer through read_dump; false when the kernel cannot
// be asked or the answer is not whole.
bool run_dump(std::string_view request, std::uint32_t seq, const DumpMessage& message);

// One datagram the kernel sent on `fd`, read into `buf`: its bytes, or why
// none can be read (nothing came, it was cut short, or a sender other than
// the kernel).
lib::Result<std::string_view> receive_from_kernel(int fd, std::vector<char>& buf);

// A NEWTABLE message (header included) into `out`: its name and comment.
// Messages of other kinds are passed over; false for a malformed one.
bool read_table_message(std::string_view message, TableComments& out);

// Reads one datagram of the dump answering request `seq` into `out`.
// `done` turns true at its end. False when the datagram is an error, a
// malformed message or one of an interrupted dump.
bool read_table_dump(std::string_view datagram, std::uint32_t seq, TableComments& out, bool& done);

}  // namespace quorvane::net_nft
