// The host layer's calls on a device that the "fail" command can make fail.
//
// The list below is the one place that names them: the command accepts
// exactly these names, and each call checks for a planted failure under its
// own enumerator, so a name the command accepts without a call that checks
// it (or the other way round) cannot be written. The names are the calls'
// names in usb_host.h and are part of the control socket's commands.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace usbsim {

#define TLUSBD_SIM_FAILABLE_OPERATIONS(X) \
    X(createPlugInInterfaceForService)    \
    X(queryDeviceInterface)               \
    X(queryInterfaceInterface)            \
    /* Device interface. */               \
    X(getDeviceClass)                     \
    X(getDeviceSubClass)                  \
    X(getDeviceProtocol)                  \
    X(getDeviceVendor)                    \
    X(getDeviceProduct)                   \
    X(getDeviceReleaseNumber)             \
    X(usbGetManufacturerStringIndex)      \
    X(usbGetProductStringIndex)           \
    X(usbGetSerialNumberStringIndex)      \
    X(getNumberOfConfigurations)          \
    X(getLocationID)                      \
    X(getConfigurationDescriptor)         \
    X(getBusFrameNumber)                  \
    X(usbDeviceOpenSeize)                 \
    X(usbDeviceClose)                     \
    X(usbDeviceReEnumerate)               \
    X(setConfiguration)                   \
    X(createInterfaceIterator)            \
    X(deviceRequestTO)                    \
    X(deviceRequestAsyncTO)               \
    X(resetDevice)                        \
    X(usbDeviceAbortPipeZero)             \
    X(createDeviceAsyncEventSource)       \
    /* Interface interface. */            \
    X(usbInterfaceOpenSeize)              \
    X(usbInterfaceClose)                  \
    X(getInterfaceNumber)                 \
    X(getAlternateSetting)                \
    X(getNumEndpoints)                    \
    X(getPipeProperties)                  \
    X(setAlternateInterface)              \
    X(clearPipeStall)                     \
    X(clearPipeStallBothEnds)             \
    X(abortPipe)                          \
    X(readPipeAsync)                      \
    X(writePipeAsync)                     \
    X(readIsochPipeAsync)                 \
    X(writeIsochPipeAsync)                \
    X(createInterfaceAsyncEventSource)

// Each enumerator is named as the call it stands for.
enum class FailableOperation {
#define TLUSBD_SIM_FAILABLE_ENUMERATOR(name) name,
    TLUSBD_SIM_FAILABLE_OPERATIONS(TLUSBD_SIM_FAILABLE_ENUMERATOR)
#undef TLUSBD_SIM_FAILABLE_ENUMERATOR
};

// The names, in the enumerators' order.
inline constexpr std::array kFailableOperationNames = {
#define TLUSBD_SIM_FAILABLE_NAME(name) std::string_view(#name),
    TLUSBD_SIM_FAILABLE_OPERATIONS(TLUSBD_SIM_FAILABLE_NAME)
#undef TLUSBD_SIM_FAILABLE_NAME
};

constexpr std::string_view operationName(FailableOperation operation)
{
    return kFailableOperationNames[static_cast<std::size_t>(operation)];
}

// The operation of that name, or none.
constexpr std::optional<FailableOperation> findFailableOperation(std::string_view name)
{
    for (std::size_t i = 0; i < kFailableOperationNames.size(); ++i) {
        if (kFailableOperationNames[i] == name)
            return static_cast<FailableOperation>(i);
    }
    return std::nullopt;
}

} // namespace usbsim
