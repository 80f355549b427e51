#pragma once
// A test's starting sign-in state, one field at a time: the named field changes, the others stay.
// The application changes them only together (env::SignInSession); tests build odd states too.

#include <optional>
#include <string>
#include <utility>

#include "velkor/core/app.hpp"

namespace velkor::testing {

namespace detail {
using Credentials = env::SignInSession::Credentials;

template <class Value>
void set_sign_in_field(env::App& app, std::optional<std::string> Credentials::* field,
                       Value&& value) {
  Credentials credentials{app.firebase_id_token, app.firebase_refresh_token, app.user_id,
                          app.user_email};
  credentials.*field = std::forward<Value>(value);
  app.sign_in(std::move(credentials));
}
}  // namespace detail

template <class Value>
void set_id_token(env::App& app, Value&& value) {
  detail::set_sign_in_field(app, &detail::Credentials::id_token, std::forward<Value>(value));
}
template <class Value>
void set_refresh_token(env::App& app, Value&& value) {
  detail::set_sign_in_field(app, &detail::Credentials::refresh_token, std::forward<Value>(value));
}
template <class Value>
void set_user_id(env::App& app, Value&& value) {
  detail::set_sign_in_field(app, &detail::Credentials::user_id, std::forward<Value>(value));
}
template <class Value>
void set_user_email(env::App& app, Value&& value) {
  detail::set_sign_in_field(app, &detail::Credentials::email, std::forward<Value>(value));
}

}  // namespace velkor::testing
