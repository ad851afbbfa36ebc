// Style bits, button ids and window ids of the bar notebook. The bits have the
// same numbers as the aui notebook's but their own names: 0x80 puts the bar at
// the right here and 0x08 fixes the row width, which the aui constants of the
// same values mean something else by.
#pragma once

enum BarNotebookStyle : unsigned int {
  BAR_NB_TAB_FIXED_WIDTH = 0x08,
  BAR_NB_TAB_SPLIT = 0x10,
  BAR_NB_TAB_MOVE = 0x20,
  BAR_NB_TAB_EXTERNAL_MOVE = 0x40,
  BAR_NB_RIGHT = 0x80,
  BAR_NB_SCROLL_BUTTONS = 0x100,
  BAR_NB_WINDOWLIST_BUTTON = 0x200,
  BAR_NB_CLOSE_BUTTON = 0x400,
  BAR_NB_MIDDLE_CLICK_CLOSE = 0x2000,

  // What the notebook always uses, whatever style it is created with.
  BAR_NB_DEFAULT_STYLE = BAR_NB_TAB_EXTERNAL_MOVE,
};

enum BarButtonId {
  BAR_BUTTON_CLOSE = 101,
  BAR_BUTTON_WINDOWLIST = 106,
  BAR_BUTTON_LEFT = 107,
  BAR_BUTTON_RIGHT = 108,
};

// The toolkit's button state bits.
enum BarButtonState {
  BAR_BUTTON_STATE_NORMAL = 0,
  BAR_BUTTON_STATE_HOVER = 2,
  BAR_BUTTON_STATE_PRESSED = 4,
  BAR_BUTTON_STATE_DISABLED = 8,
  BAR_BUTTON_STATE_HIDDEN = 16,
};

// Tab controls take window ids from here on; the notebook routes the events of
// ids up to BarLastTabCtrlId to its handlers.
constexpr int BarBaseTabCtrlId = 5380;
constexpr int BarLastTabCtrlId = 5880;

// The bar's width, and the height of one row without the step below it.
constexpr int BarWidth = 200;
constexpr int BarRowHeight = 24;
constexpr int BarRowGap = 2;
