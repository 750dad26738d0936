#pragma once
// Masks secrets in texts that leave the process. A cloud service may quote what it was sent
// in an error answer (a secret key, an Authorization header, a bearer token), and that text
// travels into log lines, error messages, the summary, the dump and the report. Every one
// of those passes through `redact`, which knows two things: the live secrets of this run
// (registered by the credential code as it loads them) and the shapes of tokens and keys
// that are secret wherever they appear.

#include <string>
#include <string_view>

#include "kelvora/core/value.hpp"

namespace kelvora::redact {

/// What a masked secret is replaced by.
inline constexpr std::string_view MASK = "***";

/// Registers a secret of this run (a secret access key, a session token, an access or
/// refresh token): from now on every occurrence of it is masked. Texts shorter than
/// 8 characters are ignored (they would mask ordinary words). Safe from any thread.
void register_secret(std::string_view secret);

/// `text` with every registered secret and every secret-shaped token masked:
/// Google access tokens (`ya29.…`), JSON Web Tokens, the value of an `Authorization`
/// header or of a `Bearer` token, AWS access key ids (`AKIA…`, `ASIA…`), the values of
/// keys that name a secret (`aws_secret_access_key`, `SecretAccessKey`, `SessionToken`,
/// `x-amz-security-token`, `refresh_token`, `access_token`, `client_secret`,
/// `private_key`, `password`, `AccountKey`, `sig`), PEM private-key blocks and Google
/// refresh tokens (`1//…`). Anything else is returned unchanged.
std::string redact(std::string_view text);

/// Every text inside `value` (map keys are left alone) redacted in place.
void redact_value(Value& value);

}  // namespace kelvora::redact
