/* For the tests under Wine only, never shipped or installed: Wine 8.0 has no bcryptprimitives.dll,
 * whose ProcessPrng the engine's runtime calls for its random numbers (Windows 10 and later have it).
 * This stand-in fills the buffer from advapi32's RtlGenRandom (SystemFunction036), in pieces that
 * fit its 32-bit length. */
#include <windows.h>

typedef BOOLEAN(WINAPI* GenRandom)(PVOID, ULONG);

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size)
{
    static GenRandom gen_random;
    if (!gen_random) {
        HMODULE advapi = LoadLibraryA("advapi32.dll");
        if (!advapi)
            return FALSE;
        gen_random = (GenRandom)(void*)GetProcAddress(advapi, "SystemFunction036");
        if (!gen_random)
            return FALSE;
    }
    while (size > 0) {
        const ULONG piece = size > 0x40000000 ? 0x40000000 : (ULONG)size;
        if (!gen_random(data, piece))
            return FALSE;
        data += piece;
        size -= piece;
    }
    return TRUE;
}
