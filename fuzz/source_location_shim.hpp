// Included ahead of every source of the fuzz build (fuzz/run passes -include). clang before 15
// lacks the builtin behind libstdc++'s std::source_location, so <source_location> declares
// nothing there; this stands in for it with the older builtins. Other compilers skip it.
#pragma once

#if defined(__clang__) && defined(__cplusplus) && !__has_builtin(__builtin_source_location)
#include <source_location>  // declares nothing here, and is then no longer included again

namespace std {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             unsigned line = __builtin_LINE(),
                                             const char* function = __builtin_FUNCTION()) noexcept {
        source_location here;
        here.file_ = file;
        here.line_ = line;
        here.function_ = function;
        return here;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return 0; }
    constexpr const char* function_name() const noexcept { return function_; }

  private:
    const char* file_ = "";
    unsigned line_ = 0;
    const char* function_ = "";
};
}  // namespace std
#endif
