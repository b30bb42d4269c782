/*
 * Builds immutable errors linked by shared pointers: copies share one data block, and wrapping
 * puts a new block in front of the cause.
 */
#include "common/error.hpp"

namespace vesk::common {

Error Error::New(std::string message) { return Error(std::make_shared<const Data>(Data{std::move(message), nullptr})); }

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Data>(Data{std::move(message), std::make_shared<const Error>(cause)}));
}

Error Error::MapMessages(const std::function<std::string(const std::string&)>& edit) const {
  std::shared_ptr<const Error> cause = data_->cause;
  if (cause != nullptr) {
    Error mapped = cause->MapMessages(edit);
    // Keeping the old pointer for an untouched cause lets the pointer comparison below detect an
    // unchanged chain.
    if (mapped.data_ != cause->data_) cause = std::make_shared<const Error>(std::move(mapped));
  }
  std::string message = edit(data_->message);
  if (cause == data_->cause && message == data_->message) return *this;
  return Error(std::make_shared<const Data>(Data{std::move(message), std::move(cause), data_->detail}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares addresses, not text: two errors made separately with the same message do not match.
    if (e->data_ == target.data_) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string message;
  // The 2 is for ": "; "lookup" around "requirement not found" takes 6 + 2 + 21 = 29 bytes.
  message.reserve(context.size() + 2 + cause.Message().size());
  message.append(context).append(": ").append(cause.Message());
  return Error::WithCause(std::move(message), cause);
}

}  // namespace vesk::common
