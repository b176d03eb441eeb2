// The window part's shared object, built into the executable's read-only
// data (page-aligned, so that its pages can be given back once copied out),
// and loaded from there.
#include "window_part.hpp"

#include <cstdint>
#include <cstdio>

#include "platform/embedded_module.hpp"

#ifndef QV_WINDOW_PART
#error "QV_WINDOW_PART names the shared object to embed"
#endif

asm(".section .rodata.qv_window_part,\"a\",@progbits\n"
    ".balign 4096\n"
    ".globl qv_window_part\n"
    ".hidden qv_window_part\n"
    ".type qv_window_part, @object\n"
    "qv_window_part:\n"
    ".incbin \"" QV_WINDOW_PART "\"\n"
    ".globl qv_window_part_end\n"
    ".hidden qv_window_part_end\n"
    "qv_window_part_end:\n"
    ".previous\n");

extern "C" const std::uint8_t qv_window_part[];
extern "C" const std::uint8_t qv_window_part_end[];

int run_window_part(int argc, char** argv) {
  qv::ByteView part(qv_window_part, static_cast<std::size_t>(qv_window_part_end - qv_window_part));
  auto entry = qv::platform::load_embedded_module("quorel-window", part, "qv_window_main");
  qv::platform::release_image_pages(part);
  if (!entry) {
    std::fprintf(stderr, "Quorel Vidor failed to start: %s\n", entry.error().c_str());
    return 1;
  }
  return reinterpret_cast<int (*)(int, char**)>(*entry)(argc, argv);
}
