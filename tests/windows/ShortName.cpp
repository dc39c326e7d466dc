// Prints the short 8.3 path that Windows gives each path it is passed, one
// line each in UTF-8, as real Windows would make it for that item: the
// Windows suite names items of the user by these aliases.

#include <windows.h>

#include <cstdio>
#include <string>

int wmain (int argc, wchar_t* argv[])
{
    for (int i = 1; i < argc; ++i)
    {
        std::wstring shortPath (32768, L'\0');
        const auto length = GetShortPathNameW (argv[i], shortPath.data(), (DWORD) shortPath.size());

        if (length == 0 || length >= shortPath.size())
            return 1;

        shortPath.resize (length);
        std::string text (shortPath.size() * 4 + 1, '\0');
        const auto size = WideCharToMultiByte (CP_UTF8, 0, shortPath.c_str(), (int) shortPath.size(),
                                               text.data(), (int) text.size(), nullptr, nullptr);
        text.resize ((size_t) size);
        std::printf ("%s\n", text.c_str());
    }

    return 0;
}
