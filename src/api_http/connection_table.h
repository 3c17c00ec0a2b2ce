// The open connections of one listener, WebSocket sessions included, for its
// cap: which of them hold a valid credential and of what class, and in what
// order the others took their slots. Plain C++ (no Asio); used on the
// listener thread only.
//
// Three standings:
// - the master token's holders keep their slots for as long as they stay;
// - holders of a credential short of it (a share token, the peer token, the
//   relay token) keep theirs too, but together they hold at most half the
//   slots, shared per credential (each share link its own share): once that
//   half is full, a newcomer whose credential holds fewer slots than another
//   takes the room of that other's oldest holder, which then stands with the
//   strangers, and one beyond its credential's share stands with them;
// - strangers (no valid credential, or one since revoked) are closed, the
//   one that has held its slot longest first, to make room for a newcomer.
// So strangers never shut out a client with a credential, and neither
// strangers nor share-link holders can shut out the owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api_http/credential_class.h"

namespace quorvane::api_http {

class ConnectionTable;

// Whether the credentials that connections presented are still valid. Both
// functions run on the listener thread and must not block for long.
struct CredentialWatch {
  // A number that changes whenever a credential may have been revoked (a
  // share-token rotation, a master-token reset, a closed tab). Empty:
  // credentials are never revoked.
  std::function<std::uint64_t()> epoch;
  // Every credential valid now: the live master token, each tab's share
  // tokens, the peer token.
  std::function<std::vector<std::string>()> live_tokens;
};

// One connection's slot. Handed out by ConnectionTable::admit; the
// connection's tasks (and a session it is handed over to) keep it, and may
// outlive the slot's place in the table: every call is then a no-op.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // A request (or an upgrade) on the connection presented `token`, a valid
  // credential of class `cls` (None does nothing). `revocable` false: the
  // credential lasts as long as the process (the relay token). The slot
  // keeps the highest class it was shown. Returns whether the slot is now
  // kept for it: always for the master token, for a lesser one while the
  // share of those holders has room.
  bool credential_presented(CredentialClass cls, std::string_view token, bool revocable = true);
  // How to cut the connection now, set by whichever task holds its stream
  // (empty: nothing to cut). A slot given to a newcomer before it had a way
  // to be cut is cut as soon as it is given one.
  void set_cut(std::function<void()> cut);
  // The connection leaves the listener (it ended, or its session did): its
  // slot is free, and nothing here touches it again.
  void leave();
  // A session takes the connection over and keeps its slot: the end of the
  // connection's own task no longer frees it.
  void hand_to_session() { session_ = true; }
  // The connection's own task ended: the slot is free unless a session
  // holds it now.
  void connection_ended() {
    if (!session_) leave();
  }

  // The class the slot is kept for (None: it stands with the strangers).
  CredentialClass standing() const { return standing_; }
  // Closed to make room for a newcomer.
  bool evicted() const { return evicted_; }

 private:
  friend class ConnectionTable;
  ConnectionTable* table_ = nullptr;  // null once the slot is free
  std::list<ConnectionSlot*>::iterator place_;
  CredentialClass standing_ = CredentialClass::None;
  // The credential the standing rests on (kept in memory only, never
  // logged); also the share it counts in among the lesser credentials.
  std::string token_;
  bool lasting_ = false;
  bool evicted_ = false;
  bool session_ = false;
  std::function<void()> cut_;
};

class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t cap, CredentialWatch watch = {})
      : cap_(cap), limited_cap_(cap / 2), watch_(std::move(watch)) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  ~ConnectionTable();

  void set_watch(CredentialWatch watch) { watch_ = std::move(watch); }

  struct Admission {
    // Null: every slot is held by the master token's holders, and the
    // newcomer is refused.
    std::shared_ptr<ConnectionSlot> slot;
    // A connection was closed to make room, and what it stood as.
    bool evicted_other = false;
    CredentialClass evicted_standing = CredentialClass::None;
  };
  // A slot for a newcomer: a free one, else that of the stranger that has
  // held its slot longest (holders of a revoked credential count as
  // strangers, ahead of the others), which is cut at once (or as soon as it
  // can be). Without strangers the master token's holders fill at least
  // half the slots, and the oldest holder of the lesser credential holding
  // the most slots makes room: the owner always gets in.
  Admission admit();

  std::size_t open() const { return strangers_.size() + limited_.size() + master_.size(); }
  std::size_t cap() const { return cap_; }
  // Most slots kept for holders of a credential short of the master token.
  std::size_t limited_cap() const { return limited_cap_; }
  std::size_t held(CredentialClass cls) const;
  // Slots kept for the lesser credential `token`.
  std::size_t held_by(std::string_view token) const;

 private:
  friend class ConnectionSlot;
  std::list<ConnectionSlot*>& list_of(CredentialClass cls);
  bool present(ConnectionSlot& slot, CredentialClass cls, std::string_view token, bool revocable);
  void move_to(ConnectionSlot& slot, CredentialClass cls);
  void set_token(ConnectionSlot& slot, std::string_view token, bool revocable);
  void count_link(const std::string& token, bool add);
  // Room in the lesser credentials' full share for one more of `token`.
  bool make_link_room(std::string_view token);
  // The holder that has held its slot longest among those of the lesser
  // credential holding the most slots; null when there is none.
  ConnectionSlot* oldest_of_largest_link() const;
  // Most slots one lesser credential holds.
  std::size_t most_per_link() const;
  void remove(ConnectionSlot& slot);
  void evict(ConnectionSlot& slot);
  // Holders whose credential is no longer valid go to the strangers, ahead
  // of them; done only when a credential may have been revoked since the
  // last look.
  void drop_revoked();

  std::size_t cap_;
  std::size_t limited_cap_;
  CredentialWatch watch_;
  bool epoch_seen_ = false;
  std::uint64_t epoch_ = 0;
  // Each in the order the slots joined it; the front has been there longest.
  std::list<ConnectionSlot*> strangers_;
  std::list<ConnectionSlot*> limited_;
  std::list<ConnectionSlot*> master_;
  // Slots each lesser credential holds.
  std::map<std::string, std::size_t, std::less<>> per_link_;
};

}  // namespace quorvane::api_http
