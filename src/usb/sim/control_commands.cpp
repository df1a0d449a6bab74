// The simulated bus's control commands (sim_bus.h lists them) as a table:
// each command's name, the parser of the words after it and the action on
// the bus. A parser reads the arguments and checks what they name exists;
// the action checks what depends on the device's state and acts. Both give
// a fault to answer, empty when there is none.
#include "usb/sim/bus_core.h"
#include "usb/sim/sim_bus.h"

#include <algorithm>
#include <variant>

namespace usbsim {

using namespace usbhost;

namespace {

// Skips leading spaces and returns the word up to the next space, leaving text to start at that
// space. For example, "  12 0x81" gives "12" and leaves " 0x81". When only spaces or nothing
// remain, text is emptied and the word is empty.
std::string_view nextWord(std::string_view& text)
{
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

// A result name is tried first. Otherwise the text must be a number that fits in 32 bits, so
// anything above 0xffffffff is refused rather than truncated.
std::optional<IOReturn> parseResult(std::string_view text)
{
    if (const IOReturnName* named = findIOReturnByName(text))
        return named->value;
    const std::optional<std::uint64_t> number = parseNumberText(text);
    if (!number || *number > 0xffffffffu)
        return std::nullopt;
    return static_cast<IOReturn>(*number);
}

// A command's arguments, or the fault that kept them from parsing.
template <typename Arguments>
using Parsed = std::variant<Arguments, std::string>;

// The next word as a number no larger than max, or none.
std::optional<std::uint64_t> nextNumber(std::string_view& words, std::uint64_t max, std::string_view& word)
{
    // word is set before any check, so on failure the caller can quote exactly what was typed,
    // even an empty word.
    word = nextWord(words);
    const std::optional<std::uint64_t> number = parseNumberText(word);
    if (!number || *number > max)
        return std::nullopt;
    return number;
}

// The plugged device the next word's locationID names.
Parsed<Device*> nextDevice(BusCore& bus, std::string_view& words)
{
    std::string_view word;
    const std::optional<std::uint64_t> location = nextNumber(words, 0xffffffffu, word);
    if (!location)
        return "\"" + std::string(word) + "\" is not a locationID";
    Device* device = bus.findLocked(static_cast<std::uint32_t>(*location));
    if (!device)
        return "no device at " + locationText(static_cast<std::uint32_t>(*location));
    return device;
}

// ---- plug <device JSON on one line> ---------------------------------------------------

struct PlugArguments {
    DeviceDescription description;
};

Parsed<PlugArguments> parsePlug(BusCore& bus, std::string_view words)
{
    std::string fault;
    // The whole rest of the line is handed over as the description, not just the next word, and
    // its fault is passed back unchanged.
    std::optional<DeviceDescription> description = parseDeviceDescription(words, fault);
    if (!description)
        return fault;
    std::vector<DeviceDescription> present;
    for (const auto& device : bus.devices)
        present.push_back(device->description);
    // Placement is judged against the description of every device in bus.devices. The
    // if-initializer reuses fault, which is empty when placement is allowed.
    if (fault = placementFault(*description, present); !fault.empty())
        return fault;
    return PlugArguments{std::move(*description)};
}

std::string plug(BusCore& bus, const PlugArguments& arguments, Trash& trash)
{
    // The parser has already checked placement, so plugging cannot fault here. reconcileLocked
    // runs under the same lock right after the device is added.
    bus.plugLocked(arguments.description);
    bus.reconcileLocked(trash);
    return {};
}

// ---- unplug <locationID> ----------------------------------------------------------------

struct UnplugArguments {
    Device* device = nullptr;
};

Parsed<UnplugArguments> parseUnplug(BusCore& bus, std::string_view words)
{
    Parsed<Device*> device = nextDevice(bus, words);
    if (const std::string* fault = std::get_if<std::string>(&device))
        return *fault;
    return UnplugArguments{std::get<Device*>(device)};
}

std::string unplug(BusCore& bus, const UnplugArguments& arguments, Trash& trash)
{
    const std::uint32_t at = arguments.device->description.locationID;
    // The named device and every device whose location isBelow reports as under it are marked
    // together.
    for (const auto& other : bus.devices) {
        if (other->description.locationID == at || isBelow(other->description.locationID, at))
            other->unplugged = true;
    }
    // Removal waits until reconcileLocked has run, so it still finds the marked devices in
    // bus.devices.
    bus.reconcileLocked(trash);
    for (auto it = bus.devices.begin(); it != bus.devices.end();) {
        if ((*it)->unplugged) {
            // Each removed entry is moved into trash instead of being destroyed here. erase
            // returns the next element, so the iterator is not advanced again.
            trash.add(std::move(*it));
            it = bus.devices.erase(it);
        } else {
            ++it;
        }
    }
    return {};
}

// ---- stall <locationID> <endpoint> ------------------------------------------------------

struct StallArguments {
    Device* device = nullptr;
    std::uint8_t address = 0;
    std::string_view addressWord;  // as given, for the fault
};

Parsed<StallArguments> parseStall(BusCore& bus, std::string_view words)
{
    Parsed<Device*> device = nextDevice(bus, words);
    if (const std::string* fault = std::get_if<std::string>(&device))
        return *fault;
    StallArguments arguments;
    arguments.device = std::get<Device*>(device);
    // An endpoint address is one byte, so anything above 0xff is refused before the action looks
    // at the layout.
    const std::optional<std::uint64_t> endpoint = nextNumber(words, 0xff, arguments.addressWord);
    if (!endpoint)
        return "\"" + std::string(arguments.addressWord) + "\" is not an endpoint address";
    arguments.address = static_cast<std::uint8_t>(*endpoint);
    return arguments;
}

std::string stall(BusCore& bus, const StallArguments& arguments, Trash& trash)
{
    Device& device = *arguments.device;
    const std::uint8_t address = arguments.address;
    // The parser only checked that the device is listed; a device with no entry is refused here.
    if (!device.entry)
        return "the device at " + locationText(device.description.locationID) + " is not on the bus";
    // Masking off the direction bit sends both 0x00 and 0x80 to the control endpoint, while 0x81
    // masks to 1 and takes the endpoint path. If a control transfer is pending, every pending
    // control transfer is aborted as stalled. Otherwise stallNextControl makes the next control
    // request stall instead.
    if ((address & 0x7f) == 0) {
        const bool pending = std::any_of(device.pending.begin(), device.pending.end(),
                                         [](const auto& t) { return t->kind == TransferKind::Control; });
        if (pending)
            bus.abortLocked(device, [](const Transfer& t) { return t.kind == TransferKind::Control; },
                            kIOUSBPipeStalled, trash);
        else
            device.stallNextControl = true;
        return {};
    }
    if (!device.layout.hasEndpoint(address))
        return "the device has no endpoint " + std::string(arguments.addressWord);
    // The device side always halts. The host side is marked halted only when a transfer on that
    // address was pending and is aborted with kIOUSBPipeStalled.
    Halt& halt = device.halts[address];
    halt.device = true;
    const bool pending = std::any_of(device.pending.begin(), device.pending.end(),
                                     [&](const auto& t) { return t->endpoint == address; });
    if (pending) {
        halt.host = true;
        bus.abortLocked(device, [&](const Transfer& t) { return t.endpoint == address; }, kIOUSBPipeStalled, trash);
    }
    return {};
}

// ---- busy <locationID> <milliseconds> ---------------------------------------------------

struct BusyArguments {
    Device* device = nullptr;
    std::chrono::milliseconds duration{};
};

Parsed<BusyArguments> parseBusy(BusCore& bus, std::string_view words)
{
    Parsed<Device*> device = nextDevice(bus, words);
    if (const std::string* fault = std::get_if<std::string>(&device))
        return *fault;
    std::string_view word;
    // 86400000 is one day in milliseconds.
    const std::optional<std::uint64_t> milliseconds = nextNumber(words, 86400000, word);
    if (!milliseconds)
        return "\"" + std::string(word) + "\" is not a number of milliseconds";
    return BusyArguments{std::get<Device*>(device), std::chrono::milliseconds(*milliseconds)};
}

std::string busy(BusCore&, const BusyArguments& arguments, Trash&)
{
    // The deadline counts from when the command runs, and a later busy overwrites it, so busy 0
    // sets it to now.
    arguments.device->busyUntil = Clock::now() + arguments.duration;
    return {};
}

// ---- fail <locationID> <operation> <result> ---------------------------------------------

struct FailArguments {
    Device* device = nullptr;
    FailableOperation operation{};
    IOReturn result = kIOReturnSuccess;
};

Parsed<FailArguments> parseFail(BusCore& bus, std::string_view words)
{
    Parsed<Device*> device = nextDevice(bus, words);
    if (const std::string* fault = std::get_if<std::string>(&device))
        return *fault;
    // Both words are taken before either is checked, so an unknown operation is reported even when
    // the result word is missing.
    const std::string_view operationWord = nextWord(words);
    const std::string_view resultWord = nextWord(words);
    const std::optional<FailableOperation> operation = findFailableOperation(operationWord);
    if (!operation)
        return "unknown operation \"" + std::string(operationWord) + "\"";
    const std::optional<IOReturn> result = parseResult(resultWord);
    // A result equal to kIOReturnSuccess is refused whether it was named or given as a number.
    if (!result || *result == kIOReturnSuccess)
        return "\"" + std::string(resultWord) + "\" is not a failure result";
    return FailArguments{std::get<Device*>(device), *operation, *result};
}

std::string fail(BusCore&, const FailArguments& arguments, Trash&)
{
    arguments.device->failures.emplace(arguments.operation, arguments.result);
    return {};
}

// ---- The table --------------------------------------------------------------------------

struct ControlCommand {
    std::string_view name;
    // Parses the words after the name and acts; answers "ok" or "error <fault>".
    std::string (*run)(BusCore& bus, std::string_view words, Trash& trash);
};

// Binds one parser and one action into a plain function, so each table row is a function pointer
// and the table can be constexpr. The action runs only when parsing gave arguments. A fault from
// either becomes "error <fault>", and an empty one becomes "ok".
template <typename Arguments, Parsed<Arguments> (*parse)(BusCore&, std::string_view),
          std::string (*act)(BusCore&, const Arguments&, Trash&)>
std::string parseAndAct(BusCore& bus, std::string_view words, Trash& trash)
{
    Parsed<Arguments> parsed = parse(bus, words);
    std::string fault;
    if (const std::string* unparsed = std::get_if<std::string>(&parsed))
        fault = *unparsed;
    else
        fault = act(bus, std::get<Arguments>(parsed), trash);
    return fault.empty() ? "ok" : "error " + fault;
}

// Names are matched exactly and with case, so "Plug" is an unknown command.
constexpr ControlCommand kCommands[] = {
    {"plug", parseAndAct<PlugArguments, parsePlug, plug>},
    {"unplug", parseAndAct<UnplugArguments, parseUnplug, unplug>},
    {"stall", parseAndAct<StallArguments, parseStall, stall>},
    {"busy", parseAndAct<BusyArguments, parseBusy, busy>},
    {"fail", parseAndAct<FailArguments, parseFail, fail>},
};

} // namespace

const std::vector<std::string>& failableOperations()
{
    // Built once, on the first call, from kFailableOperationNames; every later call returns the
    // same vector.
    static const std::vector<std::string> names(kFailableOperationNames.begin(), kFailableOperationNames.end());
    return names;
}

std::string BusCore::commandLocked(std::string_view verb, std::string_view rest, Trash& trash)
{
    // The caller holds the bus lock. Once shutDown is set, every command is refused before its
    // name is looked up.
    if (shutDown)
        return "error the bus has shut down";
    const auto* command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                       [&](const ControlCommand& candidate) { return candidate.name == verb; });
    if (command == std::end(kCommands))
        return "error unknown command \"" + std::string(verb) + "\"";
    return command->run(*this, rest, trash);
}

std::string SimulatedBus::command(std::string_view line)
{
    // Only trailing CR, LF and spaces are trimmed, so CRLF line endings work. Leading spaces are
    // skipped by nextWord, and rest starts at the space after the verb.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    std::string_view rest = line;
    const std::string_view verb = nextWord(rest);
    if (verb.empty())
        return "error empty command";
    // trash is declared before the lock guard, so the guard is destroyed first, and anything the
    // command moved into trash is destroyed only after the lock is released.
    Trash trash;
    std::lock_guard lock(core_->lock());
    return core_->commandLocked(verb, rest, trash);
}

} // namespace usbsim
