/*
 * tolvy: a SPARC V9 disassembler plug-in for hosts that load it at run time.
 *
 * The GNU opcodes library decodes and prints single instructions; this file
 * is everything around it, laid out in the order in which one call runs:
 *
 *   1. the per-call record, the locks, the fork handlers and the entry points,
 *   2. defaults for the callbacks and the print stream the host left out,
 *   3. the help text and the options string,
 *   4. the set-up of the library's disassembler record and its hooks,
 *   5. the warm-up call, or the complaint when the machine has no decoder,
 *   6. the decoding loop and the closing text of each instruction,
 *   7. the built-in event sinks: the XML-like writer and the null sink.
 *
 * The whole state of a call is one zeroed record on the caller's stack; this
 * file allocates nothing (the library allocates its tables on its first use
 * and again on each switch of the machine). The only state that outlives a
 * call is the flag `complained`, the record of what the library's tables
 * were built for, and the locks that keep calls from meeting in the library
 * and forks from landing in a rebuild of its tables.
 */
#include "tolvy.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// bfd.h insists on knowing which package includes it.
#define PACKAGE "tolvy"
#include "bfd.h"
#include "dis-asm.h"

// The library's fallback architecture record; its header keeps the
// declaration to itself.
extern "C" const bfd_arch_info_type bfd_default_arch_struct;

#define TOLVY_EXPORT extern "C" __attribute__((visibility("default")))

/* ------------------------------------------------------------------------ */
/* 1. The per-call record, the locks and the entry points                   */
/* ------------------------------------------------------------------------ */

namespace {

struct decode_app_data {
  uintptr_t start_address;  // address of code_bytes[0]
  uintptr_t end_address;    // decoding stops at or past this address
  const unsigned char *code_bytes;
  uintptr_t code_length;    // readable bytes at code_bytes
  event_callback_fn event_callback;
  void *event_stream;
  print_callback_fn print_callback;
  void *print_stream;
  int decode_failed;        // 0, then 1 once the call has failed
  int newline_after_insn;   // 0 or 1
  const char *machine_name; // mach_buffer, or the built-in name
  const bfd_arch_info_type *machine_info;
  disassembler_ftype decoder;  // null when the machine has none
  disassemble_info info;       // the library's view of this call
  char mach_buffer[64];        // machine option; empty means none given
  char options_buffer[256];    // items passed on to the library
};

// "/insn type='condbranch' dsize='-128' delay='-128'" is the longest
// closing text: 49 characters and the terminator.
constexpr size_t close_text_size = 50;

const char builtin_machine[] = "sparc:v9b";
const char plugin_prefix[] = "tolvy-";

const char complaint_prefix[] = "tolvy: ";
const char help_heading[] = "tolvy output options:\n";
const char help_mach_line[] = "  mach=<arch>   select disassembly mode\n";
const char help_help_line[] = "  help          print this message\n";
const char bad_mach_message[] = "bad mach=%s";
const char bad_native_message[] = "bad native mach=%s; please port tolvy to this platform";

// The standard library's fprintf, seen as a print callback. It is the
// default print callback, and the help text compares against it.
print_callback_fn const standard_fprintf = reinterpret_cast<print_callback_fn>(&fprintf);

void apply_defaults(decode_app_data *app);
void parse_options(decode_app_data *app, const char *options);
void setup_disassembler(decode_app_data *app, bool have_options);
void warm_up_or_complain(decode_app_data *app, pthread_t self);
void restore_tables(decode_app_data *app, struct built_tables outer, pthread_t self);
uintptr_t decode_loop(decode_app_data *app, char *close_text);
void *xml_event_callback(void *stream, const char *event, void *arg);
void *null_event_callback(void *stream, const char *event, void *arg);

/* ------------------------------------------------------------------------ */
/* The call lock, the rebuild lock and fork                                 */
/* ------------------------------------------------------------------------ */

// A lock that knows its holder: owner is the holding thread, written by one
// compare-and-swap, so a thread can always tell whether it holds the lock,
// even from a signal handler that interrupted its own lock or unlock steps.
// Threads that find it taken sleep on the futex word wakeups, which each
// release bumps while somebody waits.
struct owned_lock {
  pthread_t owner;  // zero while nobody holds the lock
  int waiters;      // threads between a failed take and their next try
  int wakeups;      // the futex word
};

void futex_wait(int *word, int expected) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(int *word, int count) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

bool held_by(const owned_lock *lock, pthread_t self) {
  pthread_t owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
  return owner != pthread_t{} && pthread_equal(owner, self);
}

// Counts a waiter out. A child process starts the count afresh
// (reset_in_child) while its thread may have been counted in before the
// fork, from a signal handler that interrupted its wait: the count never
// goes below zero, where a later waiter would not be woken.
void stop_waiting(owned_lock *lock) {
  int n = __atomic_load_n(&lock->waiters, __ATOMIC_SEQ_CST);
  while (n > 0 && !__atomic_compare_exchange_n(&lock->waiters, &n, n - 1, false,
                                               __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

void take(owned_lock *lock, pthread_t self) {
  for (;;) {
    pthread_t none{};
    if (__atomic_compare_exchange_n(&lock->owner, &none, self, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return;
    int seen = __atomic_load_n(&lock->wakeups, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&lock->waiters, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&lock->owner, __ATOMIC_SEQ_CST) != pthread_t{})
      futex_wait(&lock->wakeups, seen);
    stop_waiting(lock);
  }
}

void release(owned_lock *lock) {
  __atomic_store_n(&lock->owner, pthread_t{}, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&lock->waiters, __ATOMIC_SEQ_CST) != 0) {
    __atomic_add_fetch(&lock->wakeups, 1, __ATOMIC_SEQ_CST);
    futex_wake(&lock->wakeups, 1);
  }
}

// Resets a lock in a child process, whose one thread is self: a lock held by
// a thread that the child doesn't have is free there; nobody waits.
void reset_in_child(owned_lock *lock, pthread_t self) {
  if (!held_by(lock, self)) __atomic_store_n(&lock->owner, pthread_t{}, __ATOMIC_RELAXED);
  lock->waiters = 0;
  lock->wakeups = 0;
}

// The call lock keeps calls from meeting in the opcodes library, whose
// decoding state is process-wide. Every call holds it from entry to return,
// host callbacks included. A callback may call the plug-in again on the
// same thread: the holder only counts how deep it is (calls_nested, which
// belongs to the holder).
owned_lock call_lock;
int calls_nested;

// Returns whether this is a call from inside another call of this thread.
bool lock_calls(pthread_t self) {
  if (held_by(&call_lock, self)) {
    ++calls_nested;
    return true;
  }
  take(&call_lock, self);
  return false;
}

void unlock_calls() {
  if (calls_nested != 0) {
    --calls_nested;
    return;
  }
  release(&call_lock);
}

// The library builds its tables on its first use and rebuilds them whenever
// the machine changes: about a millisecond that calls no host code. A fork
// must not land in the middle of it, or the child inherits torn tables
// (the build frees and allocates). The rebuild lock is held around each
// rebuild and nothing else, and a fork takes it, so a fork waits at most for
// one rebuild and never for host code. While a fork waits for it, callers
// about to rebuild wait first at forks_waiting, so that a thread that
// switches machines without a pause cannot keep the fork out.
owned_lock rebuild_lock;
int forks_waiting;
bool fork_took_rebuild_lock;  // between the fork handlers of one fork

void lock_rebuild(pthread_t self) {
  for (int forks; (forks = __atomic_load_n(&forks_waiting, __ATOMIC_SEQ_CST)) != 0;)
    futex_wait(&forks_waiting, forks);
  take(&rebuild_lock, self);
}

// Before a fork. A thread that forks from a signal handler in the middle of
// its own rebuild holds the lock already and must not wait for itself.
// glibc runs the handlers of one fork at a time, so the flag is the
// forking thread's.
void before_fork() {
  pthread_t self = pthread_self();
  if (held_by(&rebuild_lock, self)) return;
  __atomic_add_fetch(&forks_waiting, 1, __ATOMIC_SEQ_CST);
  take(&rebuild_lock, self);
  __atomic_sub_fetch(&forks_waiting, 1, __ATOMIC_SEQ_CST);
  futex_wake(&forks_waiting, INT_MAX);
  fork_took_rebuild_lock = true;
}

void after_fork_in_parent() {
  if (!fork_took_rebuild_lock) return;
  fork_took_rebuild_lock = false;
  release(&rebuild_lock);
}

// In the child, whose one thread is the one that forked. The call lock stays
// its own when it was inside calls (a fork from a callback), with their
// depth; otherwise it is free. The rebuild lock is free unless this thread
// was rebuilding when it forked (from a signal handler).
void after_fork_in_child() {
  pthread_t self = pthread_self();
  reset_in_child(&call_lock, self);
  if (!held_by(&call_lock, self)) calls_nested = 0;
  if (fork_took_rebuild_lock) __atomic_store_n(&rebuild_lock.owner, pthread_t{}, __ATOMIC_RELAXED);
  fork_took_rebuild_lock = false;
  reset_in_child(&rebuild_lock, self);
  forks_waiting = 0;
}

__attribute__((constructor)) void install_fork_handlers() {
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// The decoder and machine the library's tables were last built for
// (decoder null: not yet). Read and written under the call lock only.
struct built_tables {
  disassembler_ftype decoder;
  unsigned long mach;
};
built_tables tables;

// Everything a call does before its warm-up call: the record zeroed and
// filled, the defaults, the options string and the set-up of the library's
// record. Runs with the call lock held.
void begin_call(decode_app_data *app, uintptr_t start_address, uintptr_t end_address,
                const unsigned char *code_bytes, uintptr_t code_length,
                event_callback_fn event_callback, void *event_stream,
                print_callback_fn print_callback, void *print_stream, const char *options,
                int newline) {
  memset(app, 0, sizeof *app);
  app->start_address = start_address;
  app->end_address = end_address;
  app->code_bytes = code_bytes;
  app->code_length = code_length;
  app->event_callback = event_callback;
  app->event_stream = event_stream;
  app->print_callback = print_callback;
  app->print_stream = print_stream;
  app->newline_after_insn = newline != 0 ? 1 : 0;
  apply_defaults(app);
  if (options != nullptr) parse_options(app, options);
  setup_disassembler(app, options != nullptr);
}

}  // namespace

TOLVY_EXPORT uintptr_t decode_instructions_virtual(uintptr_t start_address, uintptr_t end_address,
                                                   const unsigned char *code_bytes,
                                                   uintptr_t code_length,
                                                   event_callback_fn event_callback,
                                                   void *event_stream,
                                                   print_callback_fn print_callback,
                                                   void *print_stream, const char *options,
                                                   int newline) {
  decode_app_data app;
  char close_text[close_text_size];

  // A cancellation request waits until the call has returned: fprintf and
  // host callbacks may be cancellation points, and a thread cancelled in
  // them would leave the call lock held for ever.
  int cancel_state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  pthread_t self = pthread_self();
  bool nested = lock_calls(self);
  const built_tables outer_tables = tables;

  begin_call(&app, start_address, end_address, code_bytes, code_length, event_callback,
             event_stream, print_callback, print_stream, options, newline);
  warm_up_or_complain(&app, self);
  uintptr_t stop = decode_loop(&app, close_text);
  // The call it is nested in goes on decoding with the tables it had.
  if (nested) restore_tables(&app, outer_tables, self);

  unlock_calls();
  pthread_setcancelstate(cancel_state, nullptr);
  return stop;
}

TOLVY_EXPORT uintptr_t decode_instructions(uintptr_t start_address, uintptr_t end_address,
                                           event_callback_fn event_callback, void *event_stream,
                                           print_callback_fn print_callback, void *print_stream,
                                           const char *options) {
  // The code lies at its own addresses: the buffer is exactly the range.
  return decode_instructions_virtual(start_address, end_address,
                                     reinterpret_cast<const unsigned char *>(start_address),
                                     end_address - start_address, event_callback, event_stream,
                                     print_callback, print_stream, options, 0);
}

TOLVY_EXPORT const decode_instructions_virtual_fn decode_func_virtual_address =
    &decode_instructions_virtual;
TOLVY_EXPORT const decode_instructions_fn decode_func_address = &decode_instructions;

namespace {

/* ------------------------------------------------------------------------ */
/* 2. Defaults                                                              */
/* ------------------------------------------------------------------------ */

void apply_defaults(decode_app_data *app) {
  if (app->print_callback == nullptr) {
    app->print_callback = standard_fprintf;
    if (app->print_stream == nullptr) app->print_stream = stdout;
  } else if (app->print_callback == standard_fprintf && app->print_stream == nullptr) {
    // fprintf itself with no stream would crash on the first text; give it
    // standard output, as when the host names neither.
    app->print_stream = stdout;
  }
  if (app->event_callback == nullptr)
    app->event_callback = app->event_stream != nullptr ? xml_event_callback : null_event_callback;
}

/* ------------------------------------------------------------------------ */
/* 3. Help text and options string                                          */
/* ------------------------------------------------------------------------ */

// Prints an optional message line ("tolvy: " message "\n") and the help
// text, each piece through its own call of the print callback. The message
// is one of the plug-in's own formats; its argument only fills the "%s".
void print_help(decode_app_data *app, const char *message, const char *argument) {
  print_callback_fn print = app->print_callback;
  void *stream = app->print_stream;
  if (message != nullptr) {
    print(stream, complaint_prefix);
    print(stream, message, argument);
    print(stream, "\n");
  }
  print(stream, help_heading);
  // The library writes its own usage text straight to a FILE: the print
  // stream when that is what fprintf writes to, standard error otherwise.
  disassembler_usage(print == standard_fprintf ? static_cast<FILE *>(stream) : stderr);
  print(stream, help_mach_line);
  print(stream, help_help_line);
}

void set_machine_option(decode_app_data *app, const char *value, size_t length) {
  size_t n = length < sizeof app->mach_buffer - 1 ? length : sizeof app->mach_buffer - 1;
  memcpy(app->mach_buffer, value, n);
  app->mach_buffer[n] = '\0';
}

// Appends one item to the library's options text in options_buffer, with a
// comma once the buffer holds text, and cuts it to the room left. The buffer's last byte is never
// written, so the text stays terminated.
char *append_library_option(char *write, char *limit, const char *buffer_start,
                            const char *item, size_t length) {
  if (write > buffer_start && write < limit) *write++ = ',';
  size_t room = static_cast<size_t>(limit - write);
  if (length > room) length = room;
  memcpy(write, item, length);
  return write + length;
}

// Splits the options string at commas and acts on each item: "help" prints
// the help text, "mach=..." sets the machine option, items of seven
// characters or more that start with "tolvy-" are dropped, and everything
// else is passed on to the library.
void parse_options(decode_app_data *app, const char *options) {
  char *write = app->options_buffer;
  char *const limit = app->options_buffer + sizeof app->options_buffer - 1;
  const size_t prefix_length = sizeof plugin_prefix - 1;

  for (const char *item = options;;) {
    const char *comma = strchr(item, ',');
    size_t length = comma != nullptr ? static_cast<size_t>(comma - item) : strlen(item);

    if (length == 4 && strncmp(item, "help", 4) == 0)
      print_help(app, nullptr, nullptr);
    else if (length >= 5 && strncmp(item, "mach=", 5) == 0)
      set_machine_option(app, item + 5, length - 5);
    else if (length > prefix_length && strncmp(item, plugin_prefix, prefix_length) == 0)
      ;  // the plug-in's own namespace; nothing here uses it
    else
      write = append_library_option(write, limit, app->options_buffer, item, length);

    if (comma == nullptr) break;
    item = comma + 1;
  }
}

/* ------------------------------------------------------------------------ */
/* 4. Set-up of the library's disassembler record, and its hooks            */
/* ------------------------------------------------------------------------ */

// The eight hexadecimal digits of value, lower-case, as the bytes of a
// 64-bit word in memory order: each nibble is spread into a byte of its own,
// and all eight become digits at once.
uint64_t hex_digits8(uint32_t value) {
  uint64_t v = value;
  v = (v | v << 16) & 0x0000ffff0000ffffULL;
  v = (v | v << 8) & 0x00ff00ff00ff00ffULL;
  v = (v | v << 4) & 0x0f0f0f0f0f0f0f0fULL;
  // Byte i holds nibble i now; a nibble of 10 or more gets the letter offset.
  uint64_t letters = ((v + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
  v += 0x3030303030303030ULL + letters * ('a' - '0' - 10);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);  // the most significant digit first in memory
#endif
  return v;
}

// Writes addr as 16 zero-padded lower-case hexadecimal digits.
void format_address(char (&digits)[17], bfd_vma addr) {
  uint64_t high = hex_digits8(static_cast<uint32_t>(static_cast<uint64_t>(addr) >> 32));
  uint64_t low = hex_digits8(static_cast<uint32_t>(addr));
  memcpy(digits, &high, 8);
  memcpy(digits + 8, &low, 8);
  digits[16] = '\0';
}

// Serves the library's reads from the host's buffer; refuses every read
// that does not lie wholly inside it.
int tolvy_read_memory_func(bfd_vma memaddr, bfd_byte *myaddr, unsigned int length,
                           disassemble_info *info) {
  const decode_app_data *app = static_cast<const decode_app_data *>(info->application_data);
  if (memaddr < app->start_address) return EIO;
  bfd_vma offset = memaddr - app->start_address;
  if (offset > app->code_length || length > app->code_length - offset) return EIO;
  // The SPARC decoder reads one 4-byte word at a time: a copy of constant
  // size is a single load and store, where any other goes through memcpy.
  if (length == 4)
    memcpy(myaddr, app->code_bytes + offset, 4);
  else
    memcpy(myaddr, app->code_bytes + offset, length);
  return 0;
}

// Reports a refused read as the library's default hook does, with the
// address in full 16 digits.
void tolvy_memory_error_func(int status, bfd_vma memaddr, disassemble_info *info) {
  if (status != EIO) {
    info->fprintf_func(info->stream, "Unknown error %d\n", status);
    return;
  }
  char digits[17];
  format_address(digits, memaddr);
  info->fprintf_func(info->stream, "Address 0x%s is out of bounds.\n", digits);
}

// Offers each address the library prints to the host as "addr/"; unless the
// host answers that it printed the address, prints it as 0x and 16 digits.
void tolvy_print_address_func(bfd_vma addr, disassemble_info *info) {
  const decode_app_data *app = static_cast<const decode_app_data *>(info->application_data);
  void *printed = app->event_callback(app->event_stream, "addr/",
                                      reinterpret_cast<void *>(static_cast<uintptr_t>(addr)));
  if (printed != nullptr) return;
  char digits[17];
  format_address(digits, addr);
  info->fprintf_func(info->stream, "0x%s", digits);
}

// The library's styled printer. The SPARC printer writes all its text
// through the plain printer, which is the host's print callback; the styled
// one is installed only because the library wants a valid function there.
int tolvy_print_styled_func(void *, enum disassembler_style, const char *, ...) { return 0; }

// The library's lookup of a machine name compares it, ignoring case, with
// every machine the library knows: a few hundred nanoseconds, most of the
// cost of a short call. The result for the last name looked up is kept and
// used again while the name stays the same. Read and written under the call
// lock; `valid` is cleared while the entry changes, so that a child forked
// from a signal handler in the middle of that never uses half an entry.
struct machine_lookup {
  int valid;
  char name[sizeof decode_app_data::mach_buffer];
  const bfd_arch_info_type *info;
};
machine_lookup last_lookup;

static_assert(sizeof builtin_machine <= sizeof machine_lookup::name,
              "the built-in name, like the machine option, fits the entry");

const bfd_arch_info_type *look_up_machine(const char *name) {
  if (last_lookup.valid != 0 && strcmp(last_lookup.name, name) == 0) return last_lookup.info;
  const bfd_arch_info_type *info = bfd_scan_arch(name);
  size_t length = strlen(name);  // below the entry's size: the name is one of the two above
  last_lookup.valid = 0;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  memcpy(last_lookup.name, name, length + 1);
  last_lookup.info = info;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  last_lookup.valid = 1;
  return info;
}

void setup_disassembler(decode_app_data *app, bool have_options) {
  app->machine_name = app->mach_buffer[0] != '\0' ? app->mach_buffer : builtin_machine;
  app->machine_info = look_up_machine(app->machine_name);
  if (app->machine_info == nullptr) app->machine_info = &bfd_default_arch_struct;

  // A blank object file that carries nothing but the architecture; its
  // all-zero target record reads as unknown flavour and big-endian.
  bfd blank_bfd;
  bfd_target blank_target;
  memset(&blank_bfd, 0, sizeof blank_bfd);
  memset(&blank_target, 0, sizeof blank_target);
  blank_bfd.xvec = &blank_target;
  blank_bfd.arch_info = app->machine_info;

  disassemble_info *info = &app->info;
  init_disassemble_info(info, app->print_stream, app->print_callback, tolvy_print_styled_func);
  info->flavour = blank_target.flavour;
  info->arch = bfd_get_arch(&blank_bfd);
  info->mach = bfd_get_mach(&blank_bfd);
  info->disassembler_options = have_options ? app->options_buffer : nullptr;
  info->octets_per_byte = bfd_octets_per_byte(&blank_bfd, nullptr);
  info->skip_zeroes = 16;
  info->skip_zeroes_at_end = 7;
  info->disassembler_needs_relocs = false;
  info->endian = static_cast<enum bfd_endian>(blank_target.byteorder);
  info->display_endian = info->endian;
  disassemble_init_for_target(info);
  info->application_data = app;
  app->decoder = disassembler(info->arch, info->endian == BFD_ENDIAN_BIG, info->mach, &blank_bfd);
  info->print_address_func = tolvy_print_address_func;
  info->read_memory_func = tolvy_read_memory_func;
  info->memory_error_func = tolvy_memory_error_func;
}

/* ------------------------------------------------------------------------ */
/* 5. Warm-up call, or the complaint about a missing decoder                */
/* ------------------------------------------------------------------------ */

int print_nothing(void *, const char *, ...) { return 0; }

int read_zero_data_only(bfd_vma, bfd_byte *myaddr, unsigned int length, disassemble_info *) {
  memset(myaddr, 0, length);
  return 0;
}

// One silent call of the decoder at address 0 over zero bytes. When the
// library's tables were last built for another decoder or machine, the
// decoder rebuilds them now, and the rebuild lock is held around it.
void silent_decode(decode_app_data *app, pthread_t self) {
  disassemble_info *info = &app->info;
  const bool rebuild = tables.decoder != app->decoder || tables.mach != info->mach;
  if (rebuild) lock_rebuild(self);
  fprintf_ftype saved_print = info->fprintf_func;
  info->read_memory_func = read_zero_data_only;
  info->fprintf_func = print_nothing;
  app->decoder(0, info);
  info->read_memory_func = tolvy_read_memory_func;
  info->fprintf_func = saved_print;
  if (rebuild) {
    tables = built_tables{app->decoder, info->mach};
    release(&rebuild_lock);
  }
}

// With a decoder: the warm-up call, so that the decoder's first use in the
// call (it builds its tables then) comes before any event. Without one: the
// complaint, and the call is marked as failed.
void warm_up_or_complain(decode_app_data *app, pthread_t self) {
  // Set once any call has found no decoder; the native complaint is printed
  // at most once per process.
  static int complained = 0;

  if (app->decoder != nullptr) {
    silent_decode(app, self);
    return;
  }

  if (app->machine_name == app->mach_buffer)
    print_help(app, bad_mach_message, app->mach_buffer);
  else if (__atomic_load_n(&complained, __ATOMIC_RELAXED) == 0)
    print_help(app, bad_native_message, app->machine_name);
  __atomic_store_n(&complained, 1, __ATOMIC_RELAXED);
  app->decode_failed = 1;
}

// At the end of a call made from inside another call's callback: when this
// call switched the library's tables to another machine, builds them again
// for the one the outer call had, so that the outer call's loop decodes on
// with its own tables and never rebuilds outside the rebuild lock.
void restore_tables(decode_app_data *app, built_tables outer, pthread_t self) {
  if (outer.decoder == nullptr) return;
  if (tables.decoder == outer.decoder && tables.mach == outer.mach) return;
  app->decoder = outer.decoder;
  app->info.mach = outer.mach;
  silent_decode(app, self);
}

/* ------------------------------------------------------------------------ */
/* 6. Decoding loop and closing text                                        */
/* ------------------------------------------------------------------------ */

// A piece of closing text in a slot of fixed size, so that it is copied
// with one copy of constant size, which compiles to a few stores; length
// says how many of the bytes count.
struct text_piece {
  char text[20];
  size_t length;
};

template <size_t N>
constexpr text_piece piece(const char (&text)[N]) {
  static_assert(N <= sizeof(text_piece::text), "piece too long for its slot");
  text_piece p{};
  for (size_t i = 0; i + 1 < N; ++i) p.text[i] = text[i];
  p.length = N - 1;
  return p;
}

// The type attribute of each instruction kind; none for an ordinary one.
constexpr text_piece type_attributes[] = {
    piece(" type='unknown'"), piece(""),
    piece(" type='branch'"),  piece(" type='condbranch'"),
    piece(" type='jsr'"),     piece(" type='condjsr'"),
    piece(" type='dref'"),    piece(" type='dref2'")};
static_assert(5 + sizeof(text_piece::text) <= close_text_size,
              "a type slot after \"/insn\" must fit in close_text");

// Appends name (" dsize='" or " delay='", eight characters) and N in
// decimal, -128 to 127, and the closing quote.
char *append_number_attribute(char *end, const char (&name)[9], signed char value) {
  memcpy(end, name, 8);
  end += 8;
  int n = value;
  if (n < 0) {
    *end++ = '-';
    n = -n;
  }
  if (n >= 10) {  // the common values, 1 and 4, take the short way
    if (n >= 100) {
      *end++ = '1';
      n -= 100;
    }
    *end++ = static_cast<char>('0' + n / 10);
    n %= 10;
  }
  *end++ = static_cast<char>('0' + n);
  *end++ = '\'';
  return end;
}

// The closing event text of the instruction just decoded: "/insn" with the
// instruction's kind, data size and delay-slot count where the library
// reported them, composed in close_text; the constant "/insn" when none
// applies. The type attribute is copied as its whole slot: "/insn" and a
// slot end well inside close_text, and the attributes after it overwrite
// the slot's padding.
const char *compose_close_text(const disassemble_info *info, char *close_text) {
  if (info->insn_info_valid == 0) return "/insn";
  // The field's raw 32 bits: a value outside the enumeration must not be
  // loaded as the enumeration.
  unsigned type;
  static_assert(sizeof type == sizeof info->insn_type, "insn_type is 32 bits");
  memcpy(&type, &info->insn_type, sizeof type);
  signed char data_size = static_cast<signed char>(info->data_size);
  signed char delay = static_cast<signed char>(info->branch_delay_insns);
  if (type == dis_nonbranch && data_size == 0 && delay == 0) return "/insn";

  memcpy(close_text, "/insn", 5);
  char *end = close_text + 5;
  if (type != dis_nonbranch) {
    const text_piece &attribute = type_attributes[type < 8 ? type : unsigned{dis_noninsn}];
    memcpy(end, attribute.text, sizeof attribute.text);
    end += attribute.length;
  }
  if (data_size != 0) end = append_number_attribute(end, " dsize='", data_size);
  if (delay != 0) end = append_number_attribute(end, " delay='", delay);
  *end = '\0';
  return close_text;
}

uintptr_t decode_loop(decode_app_data *app, char *close_text) {
  event_callback_fn const event = app->event_callback;
  void *const event_stream = app->event_stream;
  print_callback_fn const print = app->print_callback;
  void *const print_stream = app->print_stream;
  const uintptr_t end = app->end_address;
  disassemble_info *const info = &app->info;
  uintptr_t address = app->start_address;

  event(event_stream, "insns", reinterpret_cast<void *>(address));
  event(event_stream, "mach name='%s'",
        const_cast<char *>(app->machine_info->printable_name));
  // Widened with its sign: a width of -1 passes all bits set.
  intptr_t width = info->bytes_per_line;
  if (width != 0) event(event_stream, "format bytes-per-line='%p'/", reinterpret_cast<void *>(width));

  // The null sink drops every event, so with it the loop leaves out the two
  // event calls of each instruction and the closing text they would carry:
  // nothing that the host can see changes, and a host that asks for no
  // events pays for none.
  const bool events_dropped = event == null_event_callback;

  while (address < end && app->decode_failed == 0) {
    if (!events_dropped) event(event_stream, "insn", reinterpret_cast<void *>(address));
    info->insn_info_valid = 0;
    info->branch_delay_insns = 0;
    info->data_size = 0;
    info->insn_type = dis_noninsn;
    int size = app->decoder(address, info);
    if (size <= 0) {
      app->decode_failed = 1;
      break;
    }
    address += static_cast<uintptr_t>(size);
    if (!events_dropped)
      event(event_stream, compose_close_text(info, close_text), reinterpret_cast<void *>(address));
    if (app->newline_after_insn != 0) print(print_stream, "\n");
    // An instruction that ends at the top of the address space ends the
    // range there too: the address has wrapped past zero, below the end.
    if (address < static_cast<uintptr_t>(size)) break;
  }

  if (app->decode_failed != 0) event(event_stream, "/insns", reinterpret_cast<void *>(address));
  return address;
}

/* ------------------------------------------------------------------------ */
/* 7. Built-in event sinks                                                  */
/* ------------------------------------------------------------------------ */

// Writes one event to a FILE as a "dis:" tag: "<dis:TEXT>" for an opening
// event, "</dis:NAME>" for a closing one, and "<dis:NAME_done ATTRS/></dis:NAME>"
// for a closing one with attributes. The event texts are the plug-in's own
// constants and closing texts; a conversion in them takes the argument.
void *xml_event_callback(void *stream, const char *event, void *arg) {
  FILE *out = static_cast<FILE *>(stream);
  if (event[0] != '/') {
    fwrite("<dis:", 1, 5, out);
    fprintf(out, event, arg);
    fputc('>', out);
    return nullptr;
  }
  const char *name = event + 1;
  const char *blank = strchr(name, ' ');
  if (blank == nullptr) {
    fprintf(out, "</dis:%s>", name);
    return nullptr;
  }
  int n = static_cast<int>(blank - name);
  fprintf(out, "<dis:%.*s_done", n, name);
  fprintf(out, blank, arg);
  fprintf(out, "/></dis:%.*s>", n, name);
  return nullptr;
}

void *null_event_callback(void *, const char *, void *) { return nullptr; }

}  // namespace
