// Picture buffers of an export: however many frames a run has, it allocates
// only the buffers of its first few frames. Counted with the program's own
// operator new (every std::vector of picture bytes goes through it).
#include "export/export.h"
#include "export_fixtures.h"
#include "platform/media/decode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// A quarter of the smallest picture below: anything this big is a picture
// buffer or a part of one.
constexpr size_t kPictureSized = 200 * 1024;
std::atomic<uint64_t> picture_sized_allocations{0};

void* allocate(size_t n) {
  if (n >= kPictureSized) picture_sized_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

} // namespace

// Every form a plain delete may free is replaced, the nothrow ones too: one
// left to the runtime would be freed here by free() (a mismatch under
// AddressSanitizer, which the GL driver's compiler hits).
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace tavlio;
using namespace export_test;

struct Kind {
  const char* name;
  ExportPath path;
  bool gif;
};

// Picture-sized allocations of one export of `frames` recorded frames
// (every one a new picture) at the recording's own rate.
uint64_t allocations_of_export(const fs::path& dir, uint32_t frames, const Kind& run) {
  RecordingSpec spec;
  spec.width = 640;
  spec.height = 360;
  spec.frames = frames;
  spec.pattern = Pattern::MovingBox;
  spec.mic = false;
  auto recording = make_recording(dir / fmt::format("r{}.tavlio", frames), spec);
  EXPECT_TRUE(recording);
  if (!recording) return 0;
  const ExportOptions options{dir / (run.gif ? "out.gif" : "out.mp4"), 360, spec.fps, 1.0f, run.gif};
  const uint64_t before = picture_sized_allocations.load();
  auto result = export_pass(recording, plain_edit(), options, keep_going, run.path);
  const uint64_t made = picture_sized_allocations.load() - before;
  EXPECT_TRUE(result) << result.error().line();
  return made;
}

TEST(ExportBuffers, AFourTimesLongerRunAllocatesNoMorePictureBuffers) {
  for (const Kind& run :
       {Kind{"memory", ExportPath::Memory, false}, Kind{"zero-copy", ExportPath::ZeroCopy, false},
        Kind{"gif", ExportPath::Memory, true}, Kind{"on the processor", ExportPath::Processor, false},
        Kind{"gif on the processor", ExportPath::Processor, true}}) {
    testenv::TempDir dir;
    const uint64_t short_run = allocations_of_export(dir.path(), 30, run);
    const uint64_t long_run = allocations_of_export(dir.path(), 120, run);
    // The rings fill up within the first frames; a per-frame buffer would
    // add 90 or more here.
    EXPECT_LE(long_run, short_run + 2) << run.name << ": " << short_run << " then " << long_run;
    EXPECT_LT(long_run, 30u) << run.name;
  }
}

TEST(FrameRing, HandsOutAtMostItsBuffersAndWakesAWaiterOnClose) {
  auto ring = std::make_shared<platform::FrameRing>(16, 2);
  auto a = ring->take(), b = ring->take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(ring->allocations(), 2u);
  // Given back, a buffer is handed out again instead of a new one; one of
  // another size is not the ring's.
  ring->give_back(std::move(*a));
  ring->give_back(std::vector<uint8_t>(8));
  auto c = ring->take();
  ASSERT_TRUE(c);
  EXPECT_EQ(ring->allocations(), 2u);
  { platform::RingBuffer held(ring, std::move(*c)); } // dropped: back to the ring
  auto d = ring->take();
  ASSERT_TRUE(d);
  EXPECT_EQ(ring->allocations(), 2u);

  // Both out: a third take waits until the ring closes.
  std::atomic<int> woke{0};
  std::thread waiter([&] { woke = ring->take() ? 1 : 2; });
  ring->close();
  waiter.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_FALSE(ring->take());
}

} // namespace
