// Writes, or asks for, a generic credential in the Credential Manager, as the installer check needs
// to see that the uninstaller removes the client's password:
//   credential-probe write NAME SECRET   exit 0 when written
//   credential-probe exists NAME         exit 0 when it is there, 1 when not
#include <windows.h>

#include <wincred.h> // after windows.h, which it needs

#include <cstring>
#include <cwchar>
#include <string>

namespace {
std::wstring wide(const char* text)
{
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring result(size > 0 ? size_t(size) : 0, L'\0');
    if (size > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), size);
    result.resize(std::wcslen(result.c_str()));
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
        std::wstring name = wide(argv[2]);
        CREDENTIALW credential = {};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = name.data();
        credential.CredentialBlobSize = DWORD(std::strlen(argv[3]));
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(argv[3]);
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        return ::CredWriteW(&credential, 0) ? 0 : 2;
    }
    if (argc == 3 && std::strcmp(argv[1], "exists") == 0) {
        PCREDENTIALW found = nullptr;
        if (!::CredReadW(wide(argv[2]).c_str(), CRED_TYPE_GENERIC, 0, &found))
            return 1;
        ::CredFree(found);
        return 0;
    }
    return 3;
}
