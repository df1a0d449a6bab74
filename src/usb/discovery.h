// Discovery: the USB notification thread learns of every USB device when it
// is first matched and when it is terminated. A new device is read from the
// registry and from its descriptors and put into service; a terminated one is
// removed through the DeviceManager thread. Plug sessions pair each device
// report with its location, so a re-plug at the same place removes the old
// device first and the old device's late termination removes nothing.
#pragma once

// Starts the notification thread; its first pass reports every device
// already present.
void startUsbNotifications();

// Stops the thread (at once) and forgets the plug sessions.
void stopUsbNotifications();

// Stops the notification thread and starts a new one, on a thread of its
// own (the caller does not wait): the new thread's first pass reports every
// present device again, so devices that the filters now let through are
// found. Managed devices are skipped. Nothing while notifications are off.
void restartUsbNotifications();
