#pragma once

// The application-wide cursor.
enum TCursor { crDefault = 0, crHourGlass = -11 };

// Sets the cursor shown over every window of the application.
void SetScreenCursor(TCursor cursor);
// The cursor last set; safe to read from any thread.
TCursor ScreenCursor();
