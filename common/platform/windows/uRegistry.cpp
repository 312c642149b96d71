/*
 * Wraps a registry key handle so that exactly one TRegKey owns it and closes it. Open and Create
 * fill a caller's TRegKey, through which values are then written, read and deleted. Writes return
 * the Windows error code, while reads return false for a missing value or one of another type.
 */
#include "common/platform/windows/uRegistry.h"

#include <vector>

#include "common/platform/windows/uWide.h"

namespace kastrel {

TRegKey::~TRegKey() {
    if (FKey) ::RegCloseKey(FKey);
}

// The source is left empty so that its destructor does not close the handle a second time.
TRegKey::TRegKey(TRegKey&& other) noexcept : FKey(other.FKey) {
    other.FKey = nullptr;
}

TRegKey& TRegKey::operator=(TRegKey&& other) noexcept {
    if (this != &other) {
        if (FKey) ::RegCloseKey(FKey);
        FKey = other.FKey;
        other.FKey = nullptr;
    }
    return *this;
}

bool TRegKey::Open(HKEY hive, const std::string& path, TRegKey& key, LONG* error) {
    HKEY h = nullptr;
    const LONG rc = ::RegOpenKeyExW(hive, Widen(path).c_str(), 0, KEY_READ | KEY_WRITE, &h);
    if (error) *error = rc;
    if (rc != ERROR_SUCCESS) return false;
    // Assigning an empty key closes whatever the caller's object held before. On failure this is
    // not reached, and the caller's key stays open.
    key = TRegKey();
    key.FKey = h;
    return true;
}

bool TRegKey::Create(HKEY hive, const std::string& path, TRegKey& key, LONG* error) {
    HKEY h = nullptr;
    const LONG rc = ::RegCreateKeyExW(hive, Widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_READ | KEY_WRITE, nullptr, &h, nullptr);
    if (error) *error = rc;
    if (rc != ERROR_SUCCESS) return false;
    key = TRegKey();
    key.FKey = h;
    return true;
}

LONG TRegKey::DeleteTree(HKEY hive, const std::string& path) {
    TRegKey key;
    LONG rc = ERROR_SUCCESS;
    if (!Open(hive, path, key, &rc)) return rc;
    // With a null subkey this removes the values and subkeys but not the key itself. Our handle is
    // then closed, and the emptied key is deleted by its path.
    rc = ::RegDeleteTreeW(key.FKey, nullptr);
    key = TRegKey();
    if (rc != ERROR_SUCCESS) return rc;
    return ::RegDeleteKeyW(hive, Widen(path).c_str());
}

LONG TRegKey::SetString(const std::string& name, const std::string& value) {
    // The size is in bytes and includes the closing zero: "ab" is stored as (2 + 1) * 2 = 6 bytes.
    const std::wstring v = Widen(value);
    return ::RegSetValueExW(FKey, Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                            static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
}

LONG TRegKey::SetDword(const std::string& name, DWORD value) {
    return ::RegSetValueExW(FKey, Widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                            sizeof value);
}

LONG TRegKey::DeleteValue(const std::string& name) {
    return ::RegDeleteValueW(FKey, Widen(name).c_str());
}

bool TRegKey::GetString(const std::string& name, std::string& value) const {
    const std::wstring n = Widen(name);
    DWORD type = 0, bytes = 0;
    if (::RegQueryValueExW(FKey, n.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    // The first query gave the size in bytes; one extra character leaves room to spare. For "ab"
    // stored with its zero, 6 bytes give a buffer of 4 characters, a text of 3, and "ab" once the
    // zero is dropped. If the value grows between the two queries, the second fails and the result
    // is false.
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(FKey, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    // The stored text may or may not end with its zero.
    std::wstring text(buf.data(), bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    value = Narrow(text);
    return true;
}

bool TRegKey::GetDword(const std::string& name, DWORD& value) const {
    // bytes goes in as the room available and comes back as the size stored, so both type and size
    // are checked.
    DWORD type = 0, bytes = sizeof value;
    return ::RegQueryValueExW(FKey, Widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                              &bytes) == ERROR_SUCCESS &&
           type == REG_DWORD && bytes == sizeof value;
}

bool TRegKey::SubKeys(const std::function<void(const std::string&)>& fn) const {
    // Collected first: the caller may change the key while it walks the names.
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Set again on each turn, because the call replaces it with the length of the name found.
        // The 256 characters hold the longest key name, 255, and its zero.
        DWORD len = 256;
        const LONG rc = ::RegEnumKeyExW(FKey, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // An error part way returns before fn has been called, so the caller never acts on a
        // partial list.
        if (rc != ERROR_SUCCESS) return false;
        names.emplace_back(name, len);
    }
    for (const auto& n : names) fn(Narrow(n));
    return true;
}

} // namespace kastrel
