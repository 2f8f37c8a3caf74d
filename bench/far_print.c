/*
 * A print callback that discards everything, in a shared object of its own:
 * the floor called with it pays what every plug-in pays, a call from the
 * decoder in one object to the host's callback in another, far away.
 */
__attribute__((visibility("default"))) int far_discard_print(void *stream, const char *format,
                                                              ...) {
  (void)stream;
  (void)format;
  return 0;
}
