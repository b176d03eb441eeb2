// The window part's shared object, built into the executable's read-only
// data. Page-aligned so that its pages can be given back once copied out.
#include <cstdint>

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
