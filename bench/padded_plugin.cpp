// tolvy.so with its own code padded (pad.h): a benchmark-only build, never
// shipped, that shows whether the decoder's speed depends on the size of the
// plug-in's code in front of it.
#include "pad.h"
#include "tolvy.cpp"
