/*
 * tolvy: a SPARC V9 disassembler plug-in.
 *
 * A host loads tolvy.so (dlopen), finds one of the two entry points by name
 * or through the data word that holds its address, and calls it with a range
 * of addresses, the bytes of that range, and two callback/stream pairs: one
 * receives the assembly text, the other the events that frame it.
 *
 * Events, in the order a call emits them (the argument in brackets):
 *   "insns"                        [start address]
 *   "mach name='%s'"               [the machine's printable name]
 *   "format bytes-per-line='%p'/"  [line width; only when the decoder set one]
 *   then for each instruction:
 *     "insn"                       [its address]
 *     "addr/"                      [an address about to be printed; any number]
 *     "/insn" or "/insn <attrs>"   [the address after it]
 *   "/insns"                       [stop address; only after a failure]
 * The attributes of a closing event are " type='...'", " dsize='N'" and
 * " delay='N'", in that order. An event text is valid only while the event
 * callback runs. A non-null result from the callback for "addr/" means the
 * host printed the address itself; every other result is ignored.
 */
#ifndef TOLVY_H
#define TOLVY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the event stream, the event text and its one argument. */
typedef void *(*event_callback_fn)(void *stream, const char *event, void *arg);

/* Same calling form as fprintf; fprintf itself is the default. */
typedef int (*print_callback_fn)(void *stream, const char *format, ...);

/*
 * Decodes [start_address, end_address) whose bytes are code_bytes[0 ..
 * code_length). Nothing outside the buffer is read. A null event callback
 * writes the events as "dis:" tags to event_stream (a FILE *) when that is
 * given, and drops them otherwise; a null print callback prints with fprintf,
 * to stdout when print_stream is null too. options is a comma-separated list:
 * "help", "mach=<arch>" (default sparc:v9b), anything else goes to the
 * opcodes library. A non-zero newline flag prints "\n" after each
 * instruction. Returns the address at which decoding stopped.
 */
uintptr_t decode_instructions_virtual(uintptr_t start_address, uintptr_t end_address,
                                      const unsigned char *code_bytes, uintptr_t code_length,
                                      event_callback_fn event_callback, void *event_stream,
                                      print_callback_fn print_callback, void *print_stream,
                                      const char *options, int newline);

/* Decodes the code that lies in the host's memory at [start_address,
   end_address), with no newlines. */
uintptr_t decode_instructions(uintptr_t start_address, uintptr_t end_address,
                              event_callback_fn event_callback, void *event_stream,
                              print_callback_fn print_callback, void *print_stream,
                              const char *options);

typedef uintptr_t (*decode_instructions_virtual_fn)(uintptr_t, uintptr_t, const unsigned char *,
                                                    uintptr_t, event_callback_fn, void *,
                                                    print_callback_fn, void *, const char *, int);
typedef uintptr_t (*decode_instructions_fn)(uintptr_t, uintptr_t, event_callback_fn, void *,
                                            print_callback_fn, void *, const char *);

/* Exported data words holding the addresses of the two entry points. */
extern const decode_instructions_virtual_fn decode_func_virtual_address;
extern const decode_instructions_fn decode_func_address;

#ifdef __cplusplus
}
#endif

#endif /* TOLVY_H */
