#include "item.h"

#include "db.h"
#include "meta.h"
#include "value_log.h"
#include "value_pointer.h"

namespace vallow {

bool Item::IsDeletedOrExpired() const { return isDeletedOrExpired(meta_, expiresAt_); }

Status Item::Value(const std::function<Status(std::string_view)>& fn) const {
  if ((meta_ & bitValuePointer) == 0) return fn(stored_);
  if (stored_.size() < ValuePointer::kEncodedSize || db_ == nullptr) {
    return Status::Corruption("Item value pointer is too short");
  }
  ValuePointer vp;
  vp.Decode(stored_);
  ValueLog::ReadResult rr;
  if (Status s = db_->vlog()->Read(vp, &rr); !s.ok()) return s;
  return fn(rr.value());
}

Result<std::string> Item::ValueCopy() const {
  std::string out;
  Status s = Value([&out](std::string_view v) {
    out.assign(v.data(), v.size());
    return Status();
  });
  if (!s.ok()) return s;
  return out;
}

}  // namespace vallow
