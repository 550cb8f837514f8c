// ErrorReport: the value a failed step hands back, made of an outermost message and
// the chain of its causes, with a stack trace when capture is switched on.
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

// An underlying error: anything with a one-line display text.
template <typename E>
concept DisplayableError = requires(const E& e) {
    { e.display() } -> std::convertible_to<std::string>;
};

class ErrorReport {
  public:
    // A report made from an error alone: its display text is the outermost message.
    // Both are always inlined, so that no frame of theirs shows in the stack trace.
    template <DisplayableError E>
    [[gnu::always_inline]] static ErrorReport from(const E& error) {
        return ErrorReport(error.display(), {});
    }

    // A report that wraps an error in a context message, which becomes the outermost
    // message; the error becomes the first cause.
    template <DisplayableError E>
    [[gnu::always_inline]] static ErrorReport wrap(std::string context, const E& error) {
        return ErrorReport(std::move(context), {error.display()});
    }

    const std::string& message() const { return m_message; }
    const std::vector<std::string>& causes() const { return m_causes; }
    const std::optional<std::string>& stack_trace() const { return m_stack_trace; }

  private:
    ErrorReport(std::string message, std::vector<std::string> causes);

    std::string m_message;
    std::vector<std::string> m_causes;
    std::optional<std::string> m_stack_trace;
};

// The report text: the message, a "Caused by:" section when there are causes, and a
// "Stack backtrace:" section when a trace was captured. Never ends with a line feed.
std::string report_text(const ErrorReport& report);
std::string report_text(std::string_view message, std::span<const std::string> causes,
                        const std::optional<std::string>& stack_trace);

}  // namespace tovrel
