#include "api_http/connection_table.h"

#include <utility>

namespace quorvane::api_http {

ConnectionSlot::~ConnectionSlot() { leave(); }

void ConnectionSlot::credential_presented() {
  if (table_ && !credentialed_) table_->mark_credentialed(*this);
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
  for (auto* list : {&strangers_, &credentialed_}) {
    for (ConnectionSlot* slot : *list) {
      slot->table_ = nullptr;
      slot->cut_ = nullptr;
    }
  }
}

ConnectionTable::Admission ConnectionTable::admit() {
  Admission out;
  if (open() >= cap_) {
    if (strangers_.empty()) return out;
    ConnectionSlot* oldest = strangers_.front();
    remove(*oldest);
    oldest->evicted_ = true;
    // Taken out first: cutting may end the connection's task at once.
    if (std::function<void()> cut = std::exchange(oldest->cut_, nullptr)) cut();
    out.evicted_other = true;
  }
  out.slot = std::make_shared<ConnectionSlot>();
  out.slot->table_ = this;
  out.slot->place_ = strangers_.insert(strangers_.end(), out.slot.get());
  return out;
}

void ConnectionTable::mark_credentialed(ConnectionSlot& slot) {
  credentialed_.splice(credentialed_.end(), strangers_, slot.place_);
  slot.credentialed_ = true;
}

void ConnectionTable::remove(ConnectionSlot& slot) {
  (slot.credentialed_ ? credentialed_ : strangers_).erase(slot.place_);
  slot.table_ = nullptr;
}

}  // namespace quorvane::api_http
