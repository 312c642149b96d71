/*
 * Starts other programs and reads this one's own arguments, converting between UTF-8 and the
 * UTF-16 of the Windows calls. Both start functions go through Create; StartProgram reports
 * failure by its result and why, StartCommandLine by an exception.
 */
#include "common/platform/uProcess.h"

#include <system_error>
#include <windows.h>

#include <shellapi.h> // after windows.h

#include "common/platform/windows/uWide.h"

namespace kastrel {

namespace {

// Started without inheriting our handles (sockets, the log), not waited for.
bool Create(const wchar_t* application, std::wstring line, DWORD& error) {
    // line is taken by value because CreateProcessW may write into the command line buffer. With a
    // null application, Windows finds the program from the first part of the line.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(application, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        error = ::GetLastError();
        return false;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
}

} // namespace

bool StartProgram(const std::string& program, const std::vector<std::string>& args, std::string* why) {
    DWORD error = 0;
    // A failed text conversion throws before any process is started, and is reported through why
    // like a failed start.
    try {
        if (Create(Widen(program).c_str(), Widen(CommandLineOf(program, args)), error)) return true;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return false;
    }
    if (why) *why = SystemMessage(error);
    return false;
}

void StartCommandLine(const std::string& commandLine) {
    // An empty or blank command line means nothing to start and is not an error.
    if (commandLine.find_first_not_of(" \t") == std::string::npos) return;
    DWORD error = 0;
    if (!Create(nullptr, Widen(commandLine), error))
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "cannot start " + commandLine);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int n = 0;
    // The wide command line keeps characters that argv, in the process's code page, may have lost.
    // argv serves only if the split fails.
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(Narrow(wide[i]));
    ::LocalFree(wide);
    return out;
}

// Tests only that the path exists and is not a folder; why is set only when the result is false.
bool IsSafeProgramFile(const std::string& path, std::string& why) {
    const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        why = "does not exist";
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        why = "not a regular file";
        return false;
    }
    return true;
}

} // namespace kastrel
