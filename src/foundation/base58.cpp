/*
 * Converts between byte strings and Base58 text by treating the bytes as one big-endian number and
 * doing schoolbook base conversion in place. Leading zero bytes and leading '1' characters are
 * counted apart and carried over one for one, since the number itself would lose them. Decoding
 * looks each character up in a 256-entry table built at compile time. It also checks the growing
 * number against the caller's fixed size after every digit, so oversized text is rejected before
 * it grows further.
 */
#include "foundation/base58.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Every byte value starts at -1 (not a digit); each of the 58 alphabet characters then gets its
// index 0 to 57.
constexpr std::array<std::int8_t, 256> makeDigits()
{
    std::array<std::int8_t, 256> digits{};
    for (auto& d : digits)
        d = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        digits[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return digits;
}

constexpr std::array<std::int8_t, 256> kDigits = makeDigits();

} // namespace

std::string base58Encode(std::span<const std::uint8_t> bytes)
{
    // Count of leading zero bytes: the index of the first non-zero byte, or the whole size when
    // all are zero.
    const std::size_t zeros = static_cast<std::size_t>(
        std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }) - bytes.begin());
    // Base-58 digits, least significant first; quadratic, fine for ids and PINs.
    std::vector<std::uint8_t> digits;
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        // Multiplies the number held so far by 256 and adds this byte: each digit takes the carry
        // plus itself times 256, keeps the remainder mod 58 and passes the quotient on.
        unsigned carry = bytes[i];
        for (std::uint8_t& digit : digits) {
            carry += static_cast<unsigned>(digit) << 8;
            digit = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        // Whatever carry is left becomes new, more significant digits.
        while (carry) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    // Example: bytes {0x00, 0x01} give one zero, digits [1], and the text "1" plus kAlphabet[1],
    // so "12".
    std::string text(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        text += kAlphabet[*it];
    return text;
}

std::optional<std::vector<std::uint8_t>> base58Decode(std::string_view text, std::size_t size)
{
    // An all-'1' text counts every character as a leading '1', leaving no digits to convert.
    const std::size_t ones = text.find_first_not_of('1') == std::string_view::npos ? text.size()
                                                                                  : text.find_first_not_of('1');
    // Big-endian bytes of the number, most significant first, grown as needed.
    std::vector<std::uint8_t> number;
    for (std::size_t i = ones; i < text.size(); ++i) {
        const int digit = kDigits[static_cast<unsigned char>(text[i])];
        if (digit < 0)
            return std::nullopt;
        unsigned carry = static_cast<unsigned>(digit);
        // Multiplies the big-endian number by 58 and adds the digit, walking from the least
        // significant byte at the back.
        for (auto it = number.rbegin(); it != number.rend(); ++it) {
            carry += static_cast<unsigned>(*it) * 58;
            *it = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry) {
            number.insert(number.begin(), static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
        // Checked after every digit so an over-long text fails as soon as it cannot fit, counting
        // each leading '1' as one byte.
        if (number.size() + ones > size)
            return std::nullopt;
    }
    if (number.size() + ones > size)
        return std::nullopt;
    std::vector<std::uint8_t> field(size, 0);
    // Right-aligns the number; the leading '1's need no writing, as the field is already zero.
    // Example: "12" with size 2 gives number [1] and field {0x00, 0x01}.
    std::copy(number.begin(), number.end(), field.end() - static_cast<std::ptrdiff_t>(number.size()));
    return field;
}
