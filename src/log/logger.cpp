#include "log/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "base/write_all.hpp"
#include "log/colour.hpp"
#include "log/filter.hpp"
#include "log/line_format.hpp"
#include "log/message_pattern.hpp"

namespace tovrel::log {

namespace {

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::source_location where;  // carried for debugging; no line shows it
};

class Logger {
  public:
    Logger(DirectiveTable directives, std::optional<MessagePattern> pattern, ColourChoice choice,
           bool stderr_is_terminal)
        : m_directives(std::move(directives)),
          m_pattern(std::move(pattern)),
          m_choice(choice),
          m_stderr_is_terminal(stderr_is_terminal),
          m_max_level(m_directives.max_level()) {}

    void write(const Record& record);

  private:
    bool accepts(const Record& record) const {
        if (!passes(record.level, m_max_level) || !m_directives.enabled(record.level, record.target)) {
            return false;
        }
        return !m_pattern || m_pattern->matches(record.message);
    }

    // TERM and NO_COLOR are read with the first accepted record, then kept.
    bool colour() {
        std::call_once(m_colour_once, [this] {
            m_colour =
                decide_colour(m_choice, m_stderr_is_terminal, std::getenv("TERM"), std::getenv("NO_COLOR"));
        });
        return m_colour;
    }

    DirectiveTable m_directives;
    std::optional<MessagePattern> m_pattern;
    ColourChoice m_choice;
    bool m_stderr_is_terminal;
    LevelFilter m_max_level;
    std::once_flag m_colour_once;
    bool m_colour = false;
};

std::optional<Logger> g_logger;

// Hands all of `bytes` to standard error under the stdio lock of stderr, so that lines
// of different threads never interleave. A failed write is given up on, and a record
// that a file could take only in part (its size limit, a full disk) is left out whole.
// Every line of the run shares one patience: a standard error that takes nothing costs
// the run about a second in all, however many lines it is given, and then each later
// line is dropped at once.
void write_all_to_stderr(std::string_view bytes) {
    static WritePatience patience;
    ::flockfile(stderr);
    if (fits_whole(STDERR_FILENO, bytes)) {
        write_all(STDERR_FILENO, bytes, patience);
    }
    ::funlockfile(stderr);
}

void Logger::write(const Record& record) {
    if (!accepts(record)) {
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // One buffer per thread, emptied after each line but never shrunk. It is made once
    // and never destroyed: a thread_local with a destructor needs the C library's
    // __cxa_thread_atexit_impl, which glibc before 2.18 lacks, and the release binaries
    // run on glibc 2.17.
    thread_local std::string* buffer = nullptr;
    if (buffer == nullptr) {
        buffer = new std::string;
    }
    if (append_line(*buffer, {record.level, record.target, record.message}, now.tv_sec, colour())) {
        write_all_to_stderr(*buffer);
    }
    buffer->clear();
}

void print_setup_warning(const std::string& text) {
    write_all_to_stderr(text + "\n");
}

std::optional<MessagePattern> compile_pattern(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    auto pattern = MessagePattern::compile(*text);
    if (!pattern) {
        print_setup_warning("warning: invalid regex filter - " + pattern.error());
        return std::nullopt;
    }
    return std::move(*pattern);
}

}  // namespace

void init_from_environment() {
    if (g_logger) {
        return;
    }
    FilterText filter;
    if (const char* value = std::getenv("TOVREL_LOG"); value != nullptr && is_valid_utf8(value)) {
        filter = parse_filter(value);
        for (const std::string& warning : filter.warnings) {
            print_setup_warning(warning);
        }
    }
    std::optional<MessagePattern> pattern = compile_pattern(filter.pattern);
    const ColourChoice choice = parse_colour_choice(std::getenv("TOVREL_LOG_STYLE"));
    filter.directives.insert({std::string(k_target), LevelFilter::Info});
    const bool stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;
    g_logger.emplace(std::move(filter.directives), std::move(pattern), choice, stderr_is_terminal);
}

void write_error_without_allocating(std::string_view message) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto timestamp = timestamp_text(now.tv_sec);
    if (!timestamp) {
        return;
    }
    char line[160];
    const int length = std::snprintf(
        line, sizeof line, "[%s ERROR %.*s] %.*s\n", timestamp->data(), static_cast<int>(k_target.size()),
        k_target.data(), static_cast<int>(std::min<std::size_t>(message.size(), 100)), message.data());
    if (length > 0) {
        write_all_to_stderr({line, std::min(static_cast<std::size_t>(length), sizeof line - 1)});
    }
}

void write(Level level, std::string_view message, std::source_location where) {
    if (g_logger) {
        g_logger->write({level, k_target, message, where});
    }
}

}  // namespace tovrel::log
