// What travels with every request to the model: the system prompt built from one
// fixed English text and the owner's business description, and the schema that forces the
// answer's shape; plus recording the owner's corrections ("lessons") in the description.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/core/state.h"
#include "app/core/text.h"
#include "base/error.h"

namespace velkor {

inline constexpr std::size_t kMaxLessonsBytes = 32768;

// "too many lessons": the lessons text would pass 32768 bytes.
extern const base::Error kErrTooManyLessons;

// The system prompt for a conversation on `platform` ("whatsapp", or "test chat" for the
// owner's test chat). Uses Name, Catalog, Instructions, Collect and Lessons as stored (only
// Collect is trimmed, and falls back to a default when blank); nothing is escaped.
std::string systemPrompt(std::string_view platform, const StoreInfo& store);

// The answer schema sent as "responseSchema": built once, shared read-only by every task.
const nlohmann::ordered_json& answerSchema();

// Appends one lesson line built from the owner's question (may be empty) and correction, white
// space collapsed. Fails with kErrTooManyLessons, leaving Lessons as it was, when the result
// would pass kMaxLessonsBytes. REQUIRES: the application mutex held (it changes the settings).
base::Status addLesson(StoreInfo& store, std::string_view question, std::string_view correction);

}  // namespace velkor
