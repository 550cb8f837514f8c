// Compiles a PCRE2 pattern once and searches messages with it under fixed resource limits. compile
// puts the code and a match context holding the limits into one object, which copies of a
// MessagePattern share. matches only reads that object and makes match data of its own for each
// call. The width macro has to stand before pcre2.h, which maps the generic names to the 8-bit
// functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "log/message_pattern.hpp"

#include <pcre2.h>

namespace tovrel::log {

namespace {

// Bounds on one search, far above what a sensible pattern needs on a log message, so a
// pattern with catastrophic backtracking ends quickly instead of hanging the tool.
constexpr std::uint32_t k_match_limit = 1'000'000;
constexpr std::uint32_t k_depth_limit = 10'000;
constexpr std::uint32_t k_heap_limit_kib = 20'000;

}  // namespace

struct MessagePattern::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;

    Compiled() = default;
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled() {
        // Either pointer may still be null here, as after a failed compile; PCRE2's free functions
        // accept null.
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

tl::expected<MessagePattern, std::string> MessagePattern::compile(std::string_view pattern) {
    auto compiled = std::make_shared<Compiled>();
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
    if (compiled->code == nullptr) {
        PCRE2_UCHAR buffer[256];
        const int length = pcre2_get_error_message(error_code, buffer, sizeof buffer);
        std::string text =
            length < 0 ? "unknown error " + std::to_string(error_code)
                       : std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
        return tl::unexpected(text + " at offset " + std::to_string(error_offset));
    }
    compiled->context = pcre2_match_context_create(nullptr);
    // Without a context the pattern still works, under PCRE2's built-in limits.
    if (compiled->context != nullptr) {
        pcre2_set_match_limit(compiled->context, k_match_limit);
        pcre2_set_depth_limit(compiled->context, k_depth_limit);
        pcre2_set_heap_limit(compiled->context, k_heap_limit_kib);
    }
    return MessagePattern(std::move(compiled));
}

bool MessagePattern::matches(std::string_view message) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(m_compiled->code, nullptr);
    if (data == nullptr) {
        return true;
    }
    const int rc = pcre2_match(m_compiled->code, reinterpret_cast<PCRE2_SPTR>(message.data()), message.size(),
                               0, 0, data, m_compiled->context);
    pcre2_match_data_free(data);
    // A match gives 1 or more and a plain miss PCRE2_ERROR_NOMATCH; other negative codes, such as
    // a limit hit or invalid UTF-8 in the message, keep the record.
    return rc != PCRE2_ERROR_NOMATCH;
}

}  // namespace tovrel::log
