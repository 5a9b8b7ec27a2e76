// Base64 in the standard alphabet (padded) and the URL-safe alphabet (unpadded).
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/result.h"

namespace morgenfeld::platform::codec {

// Standard alphabet with "=" padding. Never fails; safe from many threads.
std::string EncodeBase64(std::string_view bytes);
// Decodes the padded standard alphabet; an error for any other character, bad padding or an
// impossible length, with an empty result.
errors::Result<std::string> DecodeBase64(std::string_view text);

// URL-and-filename-safe alphabet without padding. Never fails.
std::string EncodeBase64URL(std::string_view bytes);
// Decodes the unpadded URL-safe alphabet; "=" padding, characters outside the alphabet and
// impossible lengths give an error and an empty result.
errors::Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace morgenfeld::platform::codec
