/*
 * Keeps each open connection's slot in one of three lists ordered by joining, by standing, plus a
 * slot count per lesser token. A slot moves between lists by splicing its stored iterator, so its
 * node stays valid. present raises a standing, drop_revoked lowers revoked holders back to the
 * strangers, and admit evicts when the cap is reached. Eviction calls the slot's cut, or set_cut
 * calls it later; slots whose table_ is null make later calls no-ops.
 */
#include "api_http/connection_table.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "lib/text.h"

namespace quorvane::api_http {

ConnectionSlot::~ConnectionSlot() { leave(); }

bool ConnectionSlot::credential_presented(CredentialClass cls, std::string_view token, bool revocable) {
  if (!table_) return false;
  return table_->present(*this, cls, token, revocable);
}

void ConnectionSlot::set_cut(std::function<void()> cut) {
  if (evicted_ && cut) {
    // Its slot already went to a newcomer.
    cut();
    return;
  }
  cut_ = std::move(cut);
}

void ConnectionSlot::leave() {
  if (table_) table_->remove(*this);
  cut_ = nullptr;
}

ConnectionTable::~ConnectionTable() {
  // Detaches slots still listed, so their later leave or destructor never touches a destroyed
  // table.
  for (auto* list : {&strangers_, &limited_, &master_}) {
    for (ConnectionSlot* slot : *list) {
      slot->table_ = nullptr;
      slot->cut_ = nullptr;
    }
  }
}

std::list<ConnectionSlot*>& ConnectionTable::list_of(CredentialClass cls) {
  switch (cls) {
    case CredentialClass::Full: return master_;
    case CredentialClass::ReadOnly: return limited_;
    case CredentialClass::None: break;
  }
  return strangers_;
}

std::size_t ConnectionTable::held(CredentialClass cls) const {
  return const_cast<ConnectionTable*>(this)->list_of(cls).size();
}

std::size_t ConnectionTable::held_by(std::string_view token) const {
  auto it = per_link_.find(token);
  return it == per_link_.end() ? 0 : it->second;
}

void ConnectionTable::count_link(const std::string& token, bool add) {
  if (add) {
    ++per_link_[token];
    return;
  }
  auto it = per_link_.find(token);
  if (it == per_link_.end()) return;
  // Erases the entry at zero, so most_per_link and held_by only see tokens still holding slots.
  if (--it->second == 0) per_link_.erase(it);
}

void ConnectionTable::move_to(ConnectionSlot& slot, CredentialClass cls) {
  // Uncounted under the old standing before the splice and counted under the new one after, so
  // per_link_ always matches the ReadOnly list.
  if (slot.standing_ == CredentialClass::ReadOnly) count_link(slot.token_, false);
  std::list<ConnectionSlot*>& to = list_of(cls);
  to.splice(to.end(), list_of(slot.standing_), slot.place_);
  slot.standing_ = cls;
  if (cls == CredentialClass::ReadOnly) count_link(slot.token_, true);
}

void ConnectionTable::set_token(ConnectionSlot& slot, std::string_view token, bool revocable) {
  slot.lasting_ = !revocable;
  if (slot.token_ == token) return;
  const bool counted = slot.standing_ == CredentialClass::ReadOnly;
  if (counted) count_link(slot.token_, false);
  slot.token_.assign(token);
  if (counted) count_link(slot.token_, true);
}

bool ConnectionTable::present(ConnectionSlot& slot, CredentialClass cls, std::string_view token, bool revocable) {
  // None changes nothing; the result says whether the slot is already kept for some credential.
  if (cls == CredentialClass::None) return slot.standing_ != CredentialClass::None;
  // A lesser credential does not lower what the slot was kept for.
  if (slot.standing_ > cls) return true;
  // Only a slot entering the ReadOnly list needs room; one already ReadOnly just takes the new
  // token, even when the share is full.
  if (slot.standing_ != cls && cls == CredentialClass::ReadOnly && limited_.size() >= limited_cap_ &&
      !make_link_room(token)) {
    return false;
  }
  set_token(slot, token, revocable);
  if (slot.standing_ != cls) move_to(slot, cls);
  return true;
}

bool ConnectionTable::make_link_room(std::string_view token) {
  // Holders of a revoked credential may still fill the share.
  drop_revoked();
  if (limited_.size() < limited_cap_) return true;
  // The share is split per credential as evenly as the holders allow: a
  // credential takes room from one holding at least two slots more.
  if (most_per_link() < held_by(token) + 2) return false;
  ConnectionSlot* oldest = oldest_of_largest_link();
  if (!oldest) return false;
  // The displaced holder keeps its connection but joins the back of the strangers, the last of
  // them to be evicted.
  move_to(*oldest, CredentialClass::None);
  return true;
}

std::size_t ConnectionTable::most_per_link() const {
  std::size_t most = 0;
  for (const auto& [token, n] : per_link_) most = std::max(most, n);
  return most;
}

ConnectionSlot* ConnectionTable::oldest_of_largest_link() const {
  const std::size_t most = most_per_link();
  for (ConnectionSlot* slot : limited_) {
    // limited_ is in join order, so the first match is the longest holder among the tokens tied
    // for most slots.
    if (held_by(slot->token_) == most) return slot;
  }
  return nullptr;
}

void ConnectionTable::drop_revoked() {
  if (!watch_.epoch || !watch_.live_tokens) return;
  const std::uint64_t now = watch_.epoch();
  // An unchanged epoch means nothing was revoked since the last look, so the token list is not
  // fetched.
  if (epoch_seen_ && now == epoch_) return;
  epoch_seen_ = true;
  epoch_ = now;
  const std::vector<std::string> live = watch_.live_tokens();
  std::unordered_set<std::string_view> valid;
  for (const std::string& t : live) {
    if (!t.empty()) valid.insert(t);
  }
  std::list<ConnectionSlot*> revoked;
  for (auto* list : {&master_, &limited_}) {
    for (auto it = list->begin(); it != list->end();) {
      ConnectionSlot* slot = *it++;
      if (slot->lasting_ || (!slot->token_.empty() && valid.contains(slot->token_))) continue;
      if (slot->standing_ == CredentialClass::ReadOnly) count_link(slot->token_, false);
      revoked.splice(revoked.end(), *list, slot->place_);
      slot->standing_ = CredentialClass::None;
      slot->token_.clear();
    }
  }
  // Revoked holders go ahead of the other strangers, so the next evictions take them first.
  strangers_.splice(strangers_.begin(), revoked);
}

ConnectionTable::Admission ConnectionTable::admit() {
  Admission out;
  if (open() >= cap_) {
    drop_revoked();
    if (!strangers_.empty()) {
      evict(*strangers_.front());
    } else if (ConnectionSlot* oldest = oldest_of_largest_link()) {
      evict(*oldest);
      out.evicted_standing = CredentialClass::ReadOnly;
    } else {
      return out;
    }
    out.evicted_other = true;
  }
  out.slot = std::make_shared<ConnectionSlot>();
  out.slot->table_ = this;
  out.slot->place_ = strangers_.insert(strangers_.end(), out.slot.get());
  return out;
}

void ConnectionTable::evict(ConnectionSlot& slot) {
  // remove nulls table_ first, so a leave run during the cut finds nothing to undo.
  remove(slot);
  slot.evicted_ = true;
  // Taken out first: cutting may end the connection's task at once.
  if (std::function<void()> cut = std::exchange(slot.cut_, nullptr)) cut();
}

void ConnectionTable::remove(ConnectionSlot& slot) {
  if (slot.standing_ == CredentialClass::ReadOnly) count_link(slot.token_, false);
  list_of(slot.standing_).erase(slot.place_);
  slot.table_ = nullptr;
}

}  // namespace quorvane::api_http
