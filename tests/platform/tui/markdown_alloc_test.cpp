// Markdown building when an allocation fails part-way: every library object and every block made
// so far is freed. The program's operator new is replaced here so a failure can be placed at each
// allocation in turn; LeakSanitizer (in the sanitizer build) then checks that nothing was lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "platform/tui/markdown.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKOR_HAS_LSAN 1
#include <sanitizer/lsan_interface.h>
#endif
#endif

namespace {
// Allocations left before the next one fails; negative: never fail.
long fail_after = -1;
}  // namespace

void* operator new(std::size_t n) {
  if (fail_after == 0) {
    fail_after = -1;
    throw std::bad_alloc();
  }
  if (fail_after > 0) --fail_after;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace tui = velkor::platform::tui;

TEST(MarkdownBuild, AnAllocationFailureAnywhereFreesEverything) {
  const std::string source =
      "# Title\n\nSome *emphasis*, **strong**, ~~gone~~, `code` and a [link](https://x.org).\n\n"
      "> quoted\n> - item one\n> - [x] done\n\n1. first\n2. second\n\n"
      "| a | b |\n|:--|--:|\n| 1 | 2 |\n\n```\ncode block\n```\n\n---\n\n<div>html</div>\n";
  int failures = 0;
  bool built = false;
  for (long at = 0; !built && at < 100000; ++at) {
    fail_after = at;
    try {
      tui::Markdown md(source);
      fail_after = -1;
      built = true;
      EXPECT_FALSE(md.layout(40).empty());
    } catch (const std::bad_alloc&) {
      fail_after = -1;
      ++failures;
    }
  }
  fail_after = -1;
  EXPECT_TRUE(built);
  EXPECT_GT(failures, 50);  // the failure was placed inside the build, many times over
#ifdef VELKOR_HAS_LSAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory leaked by a failed build";
#endif
}

}  // namespace
