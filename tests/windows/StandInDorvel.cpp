// A stand-in for Dorvel.exe in the Windows smoke suite's release archive: when
// started, it writes "Dorvel started" to the file "started.txt" beside itself
// and ends, so the test sees that the patcher started the installed program.

#include <windows.h>

#include <string>

int WINAPI WinMain (HINSTANCE, HINSTANCE, LPSTR, int)
{
    std::wstring path (MAX_PATH, L'\0');
    const auto length = GetModuleFileNameW (nullptr, path.data(), (DWORD) path.size());

    if (length == 0 || length >= path.size())
        return 1;

    path.resize (length);
    path = path.substr (0, path.find_last_of (L'\\') + 1) + L"started.txt";

    const auto file = CreateFileW (path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

    if (file == INVALID_HANDLE_VALUE)
        return 1;

    const char text[] = "Dorvel started";
    DWORD written = 0;
    const auto ok = WriteFile (file, text, sizeof (text) - 1, &written, nullptr);
    CloseHandle (file);

    return ok && written == sizeof (text) - 1 ? 0 : 1;
}
