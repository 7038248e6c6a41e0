#pragma once
// The one shape of an error class: a closed set of alternatives, each a small
// struct with its own equality, held in a variant and shown by a free
// `to_string` of the error's own namespace (see format.hpp).
//
//   struct ErrorKinds {
//     struct NotFound { friend bool operator==(const NotFound&, const NotFound&) = default; };
//     struct Io { std::error_code error; friend bool operator==(const Io&, const Io&) = default; };
//     using Value = std::variant<NotFound, Io>;
//   };
//   class Error : public zarvo_core::ErrorOf<ErrorKinds> {
//    public:
//     using ErrorOf::ErrorOf;
//   };
//   std::string to_string(const Error& e);
//
// `Error::Io{...}` names an alternative, `Error{Error::Io{...}}` builds one and
// `std::visit(..., e.value())` reads it. Two errors are equal when they hold the
// same alternative with equal fields.
#include <utility>

namespace zarvo_core {

template <class Kinds>
class ErrorOf : public Kinds {
 public:
  using Value = typename Kinds::Value;

  ErrorOf(Value v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  const Value& value() const { return value_; }

  friend bool operator==(const ErrorOf& a, const ErrorOf& b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

}  // namespace zarvo_core
