/*
 * The opcodes library's SPARC decoder in a bare loop, in a shared object of
 * its own built from the same archives as the plug-in (and padded as the
 * plug-in's benchmark builds are, pad.h): the floor the plug-in is measured
 * against. The callbacks are the host's, as with the plug-in; the memory
 * reader and the address printer are as plain as they can be.
 */
#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <string.h>

#define PACKAGE "tolvy-bench"
#include "bfd.h"
#include "dis-asm.h"
#include "pad.h"

struct span {
  const unsigned char *bytes;
  uintptr_t start;
  uintptr_t length;
};

static int read_span(bfd_vma memaddr, bfd_byte *myaddr, unsigned int length,
                     disassemble_info *info) {
  const struct span *span = info->application_data;
  bfd_vma offset = memaddr - span->start;
  if (memaddr < span->start || offset > span->length || length > span->length - offset)
    return EIO;
  memcpy(myaddr, span->bytes + offset, length);
  return 0;
}

static void print_address(bfd_vma addr, disassemble_info *info) {
  info->fprintf_func(info->stream, "0x%016" PRIx64, (uint64_t)addr);
}

static int print_nothing_styled(void *stream, enum disassembler_style style, const char *format,
                                ...) {
  return (void)stream, (void)style, (void)format, 0;
}

/*
 * Decodes [start, start + length) of bytes for sparc:v9b, printing through
 * print to stream (a newline after each instruction when newline is set);
 * returns the address where decoding stopped.
 */
__attribute__((visibility("default"))) uintptr_t bare_decode(uintptr_t start,
                                                             const unsigned char *bytes,
                                                             uintptr_t length,
                                                             fprintf_ftype print, void *stream,
                                                             int newline) {
  struct span span = {bytes, start, length};
  disassemble_info info;
  init_disassemble_info(&info, stream, print, print_nothing_styled);
  info.arch = bfd_arch_sparc;
  info.mach = bfd_mach_sparc_v9b;
  info.endian = BFD_ENDIAN_BIG;
  info.display_endian = BFD_ENDIAN_BIG;
  info.read_memory_func = read_span;
  info.print_address_func = print_address;
  info.application_data = &span;
  disassemble_init_for_target(&info);
  disassembler_ftype decode = disassembler(bfd_arch_sparc, true, bfd_mach_sparc_v9b, NULL);
  uintptr_t address = start;
  const uintptr_t end = start + length;
  while (address < end) {
    int size = decode(address, &info);
    if (size <= 0) break;
    address += (uintptr_t)size;
    if (newline) print(stream, "\n");
  }
  return address;
}
