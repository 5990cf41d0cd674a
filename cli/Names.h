// The tool's side of the names split gives: those are the engine's (EntryNames.h); here
// the JSON form in which list and check show any name. Pure; any thread.
#pragma once

#include <string>

#include "engine/EntryNames.h"
#include "platform/Strings.h"

namespace quillop::cli {

// The text as a JSON string literal (quotes included), in UTF-8; a lone surrogate
// as \uXXXX.
std::string JsonString(const String& text);

}  // namespace quillop::cli
