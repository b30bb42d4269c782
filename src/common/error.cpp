#include "common/error.hpp"

namespace vesk::common {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Data>(Data{std::move(message), nullptr}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Data>(Data{std::move(message), std::make_shared<const Error>(cause)}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->data_ == target.data_) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string message;
  message.reserve(context.size() + 2 + cause.Message().size());
  message.append(context).append(": ").append(cause.Message());
  return Error::WithCause(std::move(message), cause);
}

}  // namespace vesk::common
