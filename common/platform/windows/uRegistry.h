#pragma once
// A registry key of the current user's hive, opened by a UTF-8 path below it, closed with
// the object. Values are REG_SZ or REG_DWORD; texts are UTF-8 here, UTF-16 in the registry.
#include <functional>
#include <string>
#include <windows.h>

namespace kastrel {

class TRegKey {
public:
    TRegKey() = default;
    ~TRegKey();
    TRegKey(TRegKey&& other) noexcept;
    TRegKey& operator=(TRegKey&& other) noexcept;
    TRegKey(const TRegKey&) = delete;
    TRegKey& operator=(const TRegKey&) = delete;

    // Opens an existing key: false (with the error code) when it is not there or not ours.
    static bool Open(HKEY hive, const std::string& path, TRegKey& key, LONG* error = nullptr);
    // Opens the key, creating it and every missing key above it: false with the error.
    static bool Create(HKEY hive, const std::string& path, TRegKey& key, LONG* error = nullptr);
    // Deletes the key with everything below it; ERROR_SUCCESS, ERROR_FILE_NOT_FOUND or the error.
    static LONG DeleteTree(HKEY hive, const std::string& path);

    explicit operator bool() const { return FKey != nullptr; }
    HKEY Handle() const { return FKey; }

    // ERROR_SUCCESS or the error; name "" is the key's default value.
    LONG SetString(const std::string& name, const std::string& value);
    LONG SetDword(const std::string& name, DWORD value);
    LONG DeleteValue(const std::string& name);
    // False when the value is missing or of another type.
    bool GetString(const std::string& name, std::string& value) const;
    bool GetDword(const std::string& name, DWORD& value) const;
    // The names of the keys right below this one.
    bool SubKeys(const std::function<void(const std::string&)>& fn) const;

private:
    HKEY FKey = nullptr;
};

} // namespace kastrel
