// Test-only hooks into the plug-in, built into tolvy_probe.so and never
// shipped: the plug-in's own source is compiled here as it is, and these two
// exported functions look at what its private steps do.
//
//   tolvy_test_describe_setup      what the options step, the set-up and the
//                                  warm-up call leave in the library's record
//   tolvy_test_compose_close_text  the closing text for any field values
#include "tolvy.cpp"

namespace {

// What the decoder saw of its warm-up call.
struct warm_up_view {
  int calls;
  bfd_vma address;
  bool read_zeros;  // the read hook served zero bytes
  bool silent;      // the print hook was the one that prints nothing
};
warm_up_view *warm_up_seen;  // set only while the call lock is held

// Stands in for the decoder during the warm-up call and records it.
int warm_up_spy(bfd_vma address, disassemble_info *info) {
  warm_up_view *seen = warm_up_seen;
  ++seen->calls;
  seen->address = address;
  bfd_byte bytes[4];
  memset(bytes, 0xff, sizeof bytes);
  seen->read_zeros = info->read_memory_func(address, bytes, sizeof bytes, info) == 0 &&
                     bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
  seen->silent = info->fprintf_func == print_nothing;
  return 4;
}

}  // namespace

// Runs the steps of one call before decoding (begin_call, which the entry
// point runs too) and, when there is a decoder, the warm-up call, with a
// stand-in for the decoder during the warm-up call, and no decoding. Then
// describes in out what the library's record holds: one "key=value" line
// each, texts as their length, a colon and the text, and
// disassembler_options last. print_callback and print_stream are the call's;
// a "help" item prints through them. Returns the description's full length,
// as snprintf does.
TOLVY_EXPORT size_t tolvy_test_describe_setup(const char *options,
                                              print_callback_fn print_callback,
                                              void *print_stream, char *out, size_t out_size) {
  decode_app_data app;
  pthread_t self = pthread_self();
  lock_calls(self);
  begin_call(&app, 0, 0, nullptr, 0, nullptr, nullptr, print_callback, print_stream, options, 0);
  warm_up_view seen = {0, 0, false, false};
  disassembler_ftype decoder = app.decoder;
  if (decoder != nullptr) {
    warm_up_seen = &seen;
    app.decoder = warm_up_spy;
    warm_up_or_complain(&app, self);
    app.decoder = decoder;
    warm_up_seen = nullptr;
  }
  unlock_calls();

  const disassemble_info *info = &app.info;
  auto endian_word = [](enum bfd_endian e) {
    return e == BFD_ENDIAN_BIG ? "big" : e == BFD_ENDIAN_LITTLE ? "little" : "unknown";
  };
  const char *arch = info->arch == bfd_arch_sparc     ? "sparc"
                     : info->arch == bfd_arch_unknown ? "unknown"
                                                      : "other";
  const char *mach = info->arch == bfd_arch_unknown ? "none"
                                                    : bfd_printable_arch_mach(info->arch, info->mach);
  const char *decoder_name = decoder == nullptr            ? "null"
                             : decoder == print_insn_sparc ? "print_insn_sparc"
                                                           : "other";
  bool hooks = info->read_memory_func == tolvy_read_memory_func &&
               info->print_address_func == tolvy_print_address_func &&
               info->application_data == &app && info->fprintf_func == app.print_callback &&
               info->stream == app.print_stream;

  char warm_up[80] = "none";
  if (seen.calls != 0)
    snprintf(warm_up, sizeof warm_up, "%d call(s) at 0x%llx, %s, %s", seen.calls,
             static_cast<unsigned long long>(seen.address),
             seen.read_zeros ? "zeros read" : "refused or not zeros",
             seen.silent ? "silent" : "printing");

  int n = snprintf(out, out_size,
                   "machine_name=%s\nmachine=%s\narch=%s\nmach=%s\nendian=%s\n"
                   "display_endian=%s\noctets_per_byte=%u\nskip_zeroes=%d\n"
                   "skip_zeroes_at_end=%d\nneeds_relocs=%d\ndecoder=%s\nhooks=%s\n"
                   "warm_up=%s\n"
                   "mach_buffer=%zu:%s\ndisassembler_options=",
                   app.machine_name == app.mach_buffer ? "mach_buffer" : app.machine_name,
                   app.machine_info->printable_name, arch, mach, endian_word(info->endian),
                   endian_word(info->display_endian), info->octets_per_byte, info->skip_zeroes,
                   info->skip_zeroes_at_end, info->disassembler_needs_relocs ? 1 : 0, decoder_name,
                   hooks ? "installed" : "missing", warm_up, strlen(app.mach_buffer),
                   app.mach_buffer);
  if (n < 0) return 0;
  size_t used = static_cast<size_t>(n);
  char *rest = used < out_size ? out + used : nullptr;
  size_t rest_size = used < out_size ? out_size - used : 0;
  int m = info->disassembler_options == nullptr
              ? snprintf(rest, rest_size, "null")
              : snprintf(rest, rest_size, "%zu:%s", strlen(info->disassembler_options),
                         info->disassembler_options);
  return m < 0 ? used : used + static_cast<size_t>(m);
}

// The closing text for any values of the four per-instruction fields,
// including those the SPARC decoder never reports.
TOLVY_EXPORT void tolvy_test_compose_close_text(int insn_info_valid, int insn_type, int data_size,
                                                int branch_delay_insns, char *out,
                                                size_t out_size) {
  disassemble_info info;
  memset(&info, 0, sizeof info);
  info.insn_info_valid = static_cast<char>(insn_info_valid);
  // Any 32 bits, stored as such: values outside the enumeration included.
  memcpy(&info.insn_type, &insn_type, sizeof info.insn_type);
  info.data_size = static_cast<char>(data_size);
  info.branch_delay_insns = static_cast<char>(branch_delay_insns);
  char close_text[close_text_size];
  memset(close_text, 'x', sizeof close_text);
  snprintf(out, out_size, "%s", compose_close_text(&info, close_text));
}
