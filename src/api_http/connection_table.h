// The open connections of one listener, for its cap: which of them have
// presented a valid credential, and in what order the others took their
// slots. At the cap, a newcomer takes the slot of the connection that never
// presented a valid credential and has held its slot longest, so strangers
// can never shut out a client with a credential. Plain C++ (no Asio); used
// on the listener thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>

namespace quorvane::api_http {

class ConnectionTable;

// One connection's slot. Handed out by ConnectionTable::admit; the
// connection's tasks keep it (through ApiConnContext) and may outlive the
// slot's place in the table: every call is then a no-op.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // A request on the connection presented a valid credential: it is never
  // closed to make room from now on.
  void credential_presented();
  // How to cut the connection now, set by whichever task holds its stream
  // (empty: nothing to cut). A slot given to a newcomer before it had a way
  // to be cut is cut as soon as it is given one.
  void set_cut(std::function<void()> cut);
  // The connection leaves the listener (it ended, or was handed over to a
  // session): its slot is free, and nothing here touches it again.
  void leave();

  bool credentialed() const { return credentialed_; }
  // Closed to make room for a newcomer.
  bool evicted() const { return evicted_; }

 private:
  friend class ConnectionTable;
  ConnectionTable* table_ = nullptr;  // null once the slot is free
  std::list<ConnectionSlot*>::iterator place_;
  bool credentialed_ = false;
  bool evicted_ = false;
  std::function<void()> cut_;
};

class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t cap) : cap_(cap) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  ~ConnectionTable();

  struct Admission {
    // Null: every slot is held by a connection with a credential, and the
    // newcomer is refused.
    std::shared_ptr<ConnectionSlot> slot;
    // A stranger was closed to make room.
    bool evicted_other = false;
  };
  // A slot for a newcomer: a free one, else the slot of the connection that
  // never presented a valid credential and has held its slot longest,
  // which is cut at once (or as soon as it can be).
  Admission admit();

  std::size_t open() const { return strangers_.size() + credentialed_.size(); }
  std::size_t cap() const { return cap_; }

 private:
  friend class ConnectionSlot;
  void mark_credentialed(ConnectionSlot& slot);
  void remove(ConnectionSlot& slot);

  std::size_t cap_;
  // In the order the slots were taken; the front has held its slot longest.
  std::list<ConnectionSlot*> strangers_;
  std::list<ConnectionSlot*> credentialed_;
};

}  // namespace quorvane::api_http
