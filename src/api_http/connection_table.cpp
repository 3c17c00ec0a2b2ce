#include "api_http/connection_table.h"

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

void ConnectionTable::move_to(ConnectionSlot& slot, CredentialClass cls) {
  std::list<ConnectionSlot*>& to = list_of(cls);
  to.splice(to.end(), list_of(slot.standing_), slot.place_);
  slot.standing_ = cls;
}

bool ConnectionTable::present(ConnectionSlot& slot, CredentialClass cls, std::string_view token, bool revocable) {
  if (cls == CredentialClass::None) return slot.standing_ != CredentialClass::None;
  // A lesser credential does not lower what the slot was kept for.
  if (slot.standing_ > cls) return true;
  const auto remember = [&] {
    slot.lasting_ = !revocable;
    if (!revocable) {
      slot.token_.clear();
    } else if (slot.token_ != token) {
      slot.token_.assign(token);
    }
  };
  if (slot.standing_ == cls) {
    remember();
    return true;
  }
  if (cls == CredentialClass::ReadOnly && limited_.size() >= limited_cap_) {
    // Holders of a revoked credential may still fill the share.
    drop_revoked();
    if (limited_.size() >= limited_cap_) return false;
  }
  move_to(slot, cls);
  remember();
  return true;
}

void ConnectionTable::drop_revoked() {
  if (!watch_.epoch || !watch_.live_tokens) return;
  const std::uint64_t now = watch_.epoch();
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
      revoked.splice(revoked.end(), *list, slot->place_);
      slot->standing_ = CredentialClass::None;
      slot->token_.clear();
    }
  }
  strangers_.splice(strangers_.begin(), revoked);
}

ConnectionTable::Admission ConnectionTable::admit() {
  Admission out;
  if (open() >= cap_) {
    drop_revoked();
    if (!strangers_.empty()) {
      evict(*strangers_.front());
    } else if (!limited_.empty()) {
      evict(*limited_.front());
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
  remove(slot);
  slot.evicted_ = true;
  // Taken out first: cutting may end the connection's task at once.
  if (std::function<void()> cut = std::exchange(slot.cut_, nullptr)) cut();
}

void ConnectionTable::remove(ConnectionSlot& slot) {
  list_of(slot.standing_).erase(slot.place_);
  slot.table_ = nullptr;
}

}  // namespace quorvane::api_http
