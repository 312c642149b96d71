/*
 * Saves a picture of a window as a PNG file. SaveWindowPng copies the window's rectangle from the
 * screen into a 32-bit bitmap, and WritePng turns those pixels into RGB rows, compresses them with
 * zlib and writes the file in one go. As the source is the screen, the window has to be visible,
 * and whatever covers it appears in the picture. On failure the result is false and error says
 * why.
 */
#include "client/win/uPngFile.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "client/win/frmWinKit.h"

namespace kastrel::client {

namespace {

// PNG stores numbers with the highest byte first: 800 is written as 00 00 03 20.
void Put32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void Chunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& body) {
    Put32(out, static_cast<std::uint32_t>(body.size()));
    // Taken after the length, because the checksum covers the type and the body but not the
    // length, which itself counts the body alone.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    Put32(out,
          static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// 8-bit RGB rows, each after its filter byte 0.
bool WritePng(const std::string& file, int width, int height, const std::vector<unsigned char>& bgra,
              std::string& error) {
    std::vector<unsigned char> raw;
    raw.reserve(static_cast<size_t>(height) * (static_cast<size_t>(width) * 3 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        const unsigned char* row = bgra.data() + static_cast<size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            // The bitmap holds blue, green, red and a fourth byte; the order is turned round and
            // the fourth byte dropped. A row 100 pixels wide shrinks from 400 bytes to 300, plus
            // its filter byte.
            raw.push_back(row[x * 4 + 2]);
            raw.push_back(row[x * 4 + 1]);
            raw.push_back(row[x * 4 + 0]);
        }
    }
    // Goes in as the room available and comes back as the bytes used, so packed is cut to it
    // afterwards.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
        error = "compression failed";
        return false;
    }
    packed.resize(packedSize);
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<unsigned char> header;
    Put32(header, static_cast<std::uint32_t>(width));
    Put32(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, no filter choice, no interlace
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", packed);
    Chunk(png, "IEND", {});
    FILE* f = _wfopen(W(file).c_str(), L"wb");
    if (!f) {
        error = "cannot create " + file;
        return false;
    }
    const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, as buffered data may fail to reach the disk only then.
    if (std::fclose(f) != 0 || !ok) {
        error = "cannot write " + file;
        return false;
    }
    return true;
}

} // namespace

bool SaveWindowPng(HWND window, const std::string& file, std::string& error) {
    RECT rc;
    if (!GetWindowRect(window, &rc)) {
        error = "no such window";
        return false;
    }
    const int width = rc.right - rc.left, height = rc.bottom - rc.top;
    if (width <= 0 || height <= 0) {
        error = "empty window";
        return false;
    }
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height; // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        ok = BitBlt(memory, 0, 0, width, height, screen, rc.left, rc.top, SRCCOPY) != FALSE;
        // GDI may queue its drawing, so the copy has to be finished before the bits are read
        // directly.
        GdiFlush();
        SelectObject(memory, old);
        if (ok) {
            const auto* p = static_cast<const unsigned char*>(bits);
            // The pixels are copied while the bitmap still exists, as bits belongs to it and ends
            // with DeleteObject. Rows of 32-bit pixels have no padding, so the size is exactly
            // width * height * 4.
            ok = WritePng(file, width, height,
                          std::vector<unsigned char>(p, p + static_cast<size_t>(width) * height * 4), error);
        } else {
            error = "cannot read the screen";
        }
        DeleteObject(bitmap);
    } else {
        error = "cannot make a bitmap";
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

} // namespace kastrel::client
