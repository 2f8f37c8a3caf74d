/*
 * TOLVY_PAD bytes of dead code at the start of this object's .text, which
 * the linker lays in front of the opcodes library's code: the library then
 * lies as it would after the object's own code grew by that much.
 */
#ifndef TOLVY_PAD
#define TOLVY_PAD 0
#endif
#define TOLVY_PAD_TEXT_(n) #n
#define TOLVY_PAD_TEXT(n) TOLVY_PAD_TEXT_(n)
#if TOLVY_PAD > 0
__asm__(".text\n\t.skip " TOLVY_PAD_TEXT(TOLVY_PAD) ", 0xcc\n");
#endif
