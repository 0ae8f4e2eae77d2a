// What the compilers the layer is built with spell differently.
#pragma once

// A function kept out of its callers: a rare path that would otherwise make
// a hot caller save registers or grow.
#if defined(__GNUC__)
#define ZUV_NOINLINE __attribute__((noinline))
#else
#define ZUV_NOINLINE __declspec(noinline)
#endif
