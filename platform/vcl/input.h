#pragma once

#include <functional>
#include <string>

class TControl;

// Input as the user gives it, delivered to a control through the toolkit's
// event handling (for the program's self-check).

// Types `text` (ANSI code page) into the control, one key press and release
// for each character.
void TypeText(TControl& control, const std::string& text);
// Presses and releases the left mouse button at the middle of the control.
void ClickControl(TControl& control);
// Runs `work` from the message loop once it is running (through DispatchEvent).
void PostWork(std::function<void()> work);
