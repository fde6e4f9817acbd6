/*
 * Shows the flasher's window with Win32 controls and ties it to rules_, which decides what the
 * buttons, the timer and closing do. The constructor makes the window, its controls, their font
 * and their sizes, then starts the rules; run() pumps messages until the window is destroyed.
 * procedure() finds the object behind a window handle and handle() turns its messages into calls
 * on rules_, which was given this object to read and change the controls through. Jobs run on
 * worker_, whose end comes back as a posted message. A new DPI or font repeats measure() and
 * lay_out().
 */
#include "win32_window.hpp"

#include <commctrl.h>
#include <commdlg.h>

#include <utility>

#include "base/error.hpp"
#include "base/wide_text.hpp"
#include "resource_ids.hpp"
#include "win32_gui/control_ids.hpp"
#include "window_rules/resources.hpp"
#include "window_rules/window_text.hpp"

namespace tamrixisp::win32 {
namespace {

constexpr const wchar_t* WINDOW_CLASS = L"TamrixIspFlasher";
constexpr UINT WM_JOB_ENDED = WM_APP + 1;  // posted by the worker as its last act
constexpr UINT_PTR POLL_TIMER = 1;
// Well clear of the standard answers such as IDCANCEL (2), so that a cancelled question cannot
// look like either button.
constexpr int KEEP_BUTTON = 1000, STOP_BUTTON = 1001;  // the stop question's answers
constexpr int LIST_ROWS = 12;                          // entries the opened drop-down shows
constexpr int MINIMUM_LOG_LINES = 3;                   // how far the window shrinks
// WS_CLIPCHILDREN keeps the window's background from being painted over the controls, which would
// flicker during resizing.
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD WINDOW_EX_STYLE = WS_EX_CONTROLPARENT;  // Tab moves between its controls

std::wstring wide(const std::string& text) { return wide_from_utf8(text); }

// A button's caption as Win32 takes it, which reads a single '&' as a mnemonic's mark:
// "Erase && Flash" shows both ampersands.
std::string caption(const char* text) {
    std::string escaped;
    for (const char* c = text; *c != '\0'; ++c) escaped += *c == '&' ? "&&" : std::string(1, *c);
    return escaped;
}

// The log's lines end in CR LF, the line end of an edit control.
std::wstring log_line(const std::string& line) {
    // "a\nb" becomes "a\r\nb\r\n".
    std::wstring text;
    for (const wchar_t c : wide(line)) {
        if (c == L'\n') text += L'\r';
        text += c;
    }
    return text + L"\r\n";
}

std::string text_of(HWND control) {
    // The extra character is room for the terminating null. GetWindowTextW returns the count
    // without it, so the second resize cuts it off; an empty field goes from one character to
    // none.
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return utf8_from_wide(text);
}

// "Firmware files (*.hex *.bin)\0*.hex;*.bin\0All files (*.*)\0*.*\0\0"
std::wstring dialog_filters(const std::vector<FileFilter>& filters) {
    std::wstring text;
    for (const auto& filter : filters) {
        std::string shown, patterns;
        for (const auto& pattern : filter.patterns) {
            shown += (shown.empty() ? "" : " ") + pattern;
            patterns += (patterns.empty() ? "" : ";") + pattern;
        }
        text += wide(filter.name + " (" + shown + ")");
        // The nulls are pushed as single characters: appending the literal L"\0" would add
        // nothing, as it reads as an empty string.
        text.push_back(L'\0');
        text += wide(patterns);
        text.push_back(L'\0');
    }
    // An empty entry ends the list. Without it the dialog would read on past the last pattern.
    text.push_back(L'\0');
    return text;
}

void register_class(HINSTANCE instance, WNDPROC procedure) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    // The program's own icon until the icon file's is set (Win32Window::set_icons).
    window_class.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(PROGRAM_ICON));
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // Windows expects a system colour in this field as its index plus one.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = WINDOW_CLASS;
    // An already registered class is good enough, so a second window in the same process can be
    // made.
    if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw Error("cannot register the window's class");
}

}  // namespace

// The order matters. use_dpi() measures the drop-down, so the controls must exist by then; the
// first size comes from what it measured; and the rules start last because they work on the
// finished controls. The window stays hidden until run() shows it.
Win32Window::Win32Window(HINSTANCE instance, SerialPorts& ports) : instance_(instance), rules_(*this, ports) {
    register_class(instance_, procedure);
    // Made at the DPI of the monitor it opens on, then sized for its controls at that DPI.
    if (::CreateWindowExW(WINDOW_EX_STYLE, WINDOW_CLASS, wide(WINDOW_TITLE).c_str(), WINDOW_STYLE, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance_, this) == nullptr)
        throw Error("cannot create the window");
    set_icons();
    _build_widgets();
    use_dpi(::GetDpiForWindow(window_));
    // The natural size is that of the client area; the title bar and borders are added around it
    // before the window is sized.
    RECT frame{0, 0, natural_client_size(sizes_).cx, natural_client_size(sizes_).cy};
    ::AdjustWindowRectExForDpi(&frame, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE, dpi_);
    ::SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Nothing has had the focus yet, so this is what the first WM_ACTIVATE hands it to.
    focus_ = control(PORT_COMBO);
    rules_.start();
}

// The window goes first, since its controls still use the font and its title bar the icons. After
// a normal close it is already gone and only these handles remain to be freed.
Win32Window::~Win32Window() {
    if (::IsWindow(window_)) ::DestroyWindow(window_);
    if (font_ != nullptr) ::DeleteObject(font_);
    if (big_icon_ != nullptr) ::DestroyIcon(big_icon_);
    if (small_icon_ != nullptr) ::DestroyIcon(small_icon_);
}

int Win32Window::run(int show) {
    ::ShowWindow(window_, show);
    ::UpdateWindow(window_);
    MSG message{};
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop. The wParam of
    // WM_QUIT is the exit code given to PostQuitMessage.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (::IsDialogMessageW(window_, &message)) continue;  // Tab, Shift+Tab, the arrows
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

LRESULT CALLBACK Win32Window::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // CreateWindowExW passes `this` along in its last argument. Storing window_ here, before that
    // call returns, lets the messages sent during creation use it. The few that arrive even
    // earlier find no object and get the default handling.
    if (message == WM_NCCREATE) {
        auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        self->window_ = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    return self != nullptr ? self->handle(message, wparam, lparam) : ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_COMMAND: on_command(LOWORD(wparam), HIWORD(wparam)); return 0;
    case WM_TIMER:
        if (wparam != POLL_TIMER) break;
        ::KillTimer(window_, POLL_TIMER);  // one-shot: the drain starts the next
        rules_._poll_log_queue();
        return 0;
    case WM_JOB_ENDED: rules_._enable_buttons(); return 0;
    // The rules may refuse, and then the window stays. Otherwise DestroyWindow leads to
    // WM_DESTROY, whose quit message ends run().
    case WM_CLOSE:
        if (rules_._on_close()) ::DestroyWindow(window_);
        return 0;
    case WM_DESTROY:
        ::KillTimer(window_, POLL_TIMER);
        ::PostQuitMessage(0);
        return 0;
    // Only agrees that the session may end. Another program can still refuse, so nothing is
    // stopped until WM_ENDSESSION arrives with a nonzero wparam.
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
        if (wparam) end_session();
        return 0;
    case WM_SIZE: lay_out(); return 0;
    case WM_GETMINMAXINFO:
        // Windows asks for the limits while the window is still being made, before anything is
        // measured; its own defaults stand then. Later the smallest client area is widened by the
        // frame, because ptMinTrackSize counts the whole window.
        if (sizes_.dpi != 0) {
            const SIZE least = minimum_client_size(sizes_, MINIMUM_LOG_LINES);
            RECT frame{0, 0, least.cx, least.cy};
            ::AdjustWindowRectExForDpi(&frame, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE, dpi_);
            reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
        }
        return 0;
    case WM_DPICHANGED: {
        // Measured before the window takes the suggested rectangle, so that the WM_SIZE and the
        // size limits this causes already use the new DPI's sizes.
        use_dpi(HIWORD(wparam));
        set_icons();
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SETTINGCHANGE:
        if (wparam == SPI_SETNONCLIENTMETRICS) use_dpi(dpi_);  // the message font changed
        break;
    case WM_ACTIVATE:
        // A plain window, unlike a dialog, forgets which control had the focus.
        if (LOWORD(wparam) == WA_INACTIVE) {
            // May be null or a window that is not a child of this one; the IsChild test below then
            // leaves the focus alone.
            focus_ = ::GetFocus();
        } else if (focus_ != nullptr && ::IsChild(window_, focus_)) {
            ::SetFocus(focus_);
        }
        return 0;
    case WM_CTLCOLORSTATIC:
        // The read-only log on the background of text, not of the dialog.
        if (reinterpret_cast<HWND>(lparam) == control(LOG_EDIT)) {
            const auto dc = reinterpret_cast<HDC>(wparam);
            ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
            ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
            // A system brush belongs to Windows and must not be deleted, so a fresh one need not
            // be kept or freed for each painting.
            return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
        }
        break;
    default: break;
    }
    return ::DefWindowProcW(window_, message, wparam, lparam);
}

void Win32Window::on_command(int id, int code) {
    // Drops the other notifications of the controls, such as a changed text or selection.
    // BN_CLICKED is 0, which is also the code that comes with IDOK and IDCANCEL from the keyboard.
    if (code != BN_CLICKED) return;
    switch (id) {
    case REFRESH_BUTTON: rules_._refresh_ports(); break;
    case BROWSE_BUTTON: rules_._browse_file(); break;
    case FLASH_BUTTON: rules_._on_erase_and_flash(); break;
    case ERASE_BUTTON: rules_._on_erase_only(); break;
    default: break;  // IDOK and IDCANCEL, Enter's and Escape's: the window has no default button
    }
}

// The controls are made without place or size; lay_out() gives them both once the font is
// measured. Their order of creation is their Tab order, so moving a line here moves the control's
// turn.
void Win32Window::_build_widgets() {
    // SS_NOPREFIX shows '&' as it stands, so label texts do not pass through caption() as button
    // texts do.
    constexpr DWORD LABEL = SS_LEFT | SS_NOPREFIX;
    constexpr DWORD FIELD = ES_AUTOHSCROLL | WS_TABSTOP;
    constexpr DWORD BUTTON = BS_PUSHBUTTON | WS_TABSTOP;
    // In Tab order.
    add_control(PORT_LABEL, WC_STATICW, PORT_CAPTION, LABEL);
    add_control(PORT_COMBO, WC_COMBOBOXW, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP);
    add_control(REFRESH_BUTTON, WC_BUTTONW, caption(REFRESH_CAPTION), BUTTON);
    add_control(RETRY_LABEL, WC_STATICW, RETRY_CAPTION, LABEL);
    add_control(RETRY_EDIT, WC_EDITW, "", FIELD, WS_EX_CLIENTEDGE);
    add_control(FIRMWARE_LABEL, WC_STATICW, FIRMWARE_CAPTION, LABEL);
    add_control(FIRMWARE_EDIT, WC_EDITW, "", FIELD, WS_EX_CLIENTEDGE);
    add_control(BROWSE_BUTTON, WC_BUTTONW, caption(BROWSE_CAPTION), BUTTON);
    add_control(FLASH_BUTTON, WC_BUTTONW, caption(FLASH_CAPTION), BUTTON);
    add_control(ERASE_BUTTON, WC_BUTTONW, caption(ERASE_CAPTION), BUTTON);
    add_control(PROGRESS_BAR, PROGRESS_CLASSW, "", 0);
    add_control(PROGRESS_LABEL, WC_STATICW, "", SS_LEFTNOWORDWRAP | SS_NOPREFIX);
    // Read-only for the user; long lines wrap, as the log has no horizontal scroll bar.
    const HWND log = add_control(LOG_EDIT, WC_EDITW, "", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL |
                                                             WS_TABSTOP, WS_EX_CLIENTEDGE);
    ::SendMessageW(log, EM_SETLIMITTEXT, 0, 0);  // no limit on the lines of a job
    ::SendMessageW(control(PROGRESS_BAR), PBM_SETRANGE32, 0, 100);
}

// For a child window the menu argument carries its ID, by which control() finds it again and
// WM_COMMAND names it.
HWND Win32Window::add_control(int id, const wchar_t* window_class, const std::string& text, DWORD style,
                              DWORD ex_style) {
    const HWND created = ::CreateWindowExW(ex_style, window_class, wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0,
                                           0, 0, 0, window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                           instance_, nullptr);
    if (created == nullptr) throw Error("cannot create the window's controls");
    return created;
}

HWND Win32Window::control(int id) const { return ::GetDlgItem(window_, id); }

// Gives all controls the message font at this DPI, then measures and places them anew. The font
// must reach the controls before measure(), which reads the height the drop-down takes from it.
// The old font is deleted only when no control uses it any more.
void Win32Window::use_dpi(UINT dpi) {
    dpi_ = dpi;
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    ::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi_);
    const HFONT old_font = font_;
    font_ = ::CreateFontIndirectW(&metrics.lfMessageFont);
    for (HWND child = ::GetWindow(window_, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT))
        ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    if (old_font != nullptr) ::DeleteObject(old_font);
    sizes_ = measure();
    lay_out();
}

// Takes text widths from the window's font and fixed allowances scaled from 96 DPI. The font is
// selected into the device context only for the measuring; the former one goes back before the
// context is released.
NaturalSizes Win32Window::measure() const {
    const HDC dc = ::GetDC(window_);
    const auto old_font = ::SelectObject(dc, font_);
    TEXTMETRICW text{};
    ::GetTextMetricsW(dc, &text);
    const auto width_of = [dc](const std::string& words) {
        const auto wide_words = wide(words);
        SIZE size{};
        ::GetTextExtentPoint32W(dc, wide_words.c_str(), static_cast<int>(wide_words.size()), &size);
        return static_cast<int>(size.cx);
    };
    // Widths in characters are counted in zeros, as Tk's are.
    const auto chars = [&](int count) { return width_of(std::string(static_cast<std::size_t>(count), '0')); };
    // At 144 DPI, px(8) is 12.
    const auto px = [this](int pixels) { return MulDiv(pixels, static_cast<int>(dpi_), USER_DEFAULT_SCREEN_DPI); };
    // Takes the caption without caption()'s doubling, since GetTextExtentPoint32W counts every '&'
    // as a drawn character. At 96 DPI a text 40 pixels wide gives max(64, 75) = 75, one of 90
    // gives 114.
    const auto button = [&](const char* text_of_button) { return std::max(width_of(text_of_button) + px(24), px(75)); };
    const int scroll_bar = ::GetSystemMetricsForDpi(SM_CXVSCROLL, dpi_);
    RECT combo{};
    ::GetWindowRect(control(PORT_COMBO), &combo);  // its closed box, which the font sets
    const int field = text.tmHeight + px(8);

    NaturalSizes sizes{};
    sizes.dpi = dpi_;
    sizes.text_height = text.tmHeight;
    // The tallest of the three sets all rows. At 96 DPI, a text height of 15 gives a field of 23;
    // if the drop-down's closed box is 24, the row is 24.
    sizes.row_height = std::max<int>({field, combo.bottom - combo.top, px(23)});
    sizes.bar_height = std::max<int>(text.tmHeight, px(18));
    sizes.port_label = width_of(PORT_CAPTION);
    sizes.port_combo = chars(20) + scroll_bar + px(8);
    sizes.refresh = button(REFRESH_CAPTION);
    sizes.retry_label = width_of(RETRY_CAPTION);
    sizes.retry_edit = chars(5) + px(10);
    sizes.firmware_label = width_of(FIRMWARE_CAPTION);
    sizes.firmware_edit = chars(45) + px(10);
    sizes.browse = button(BROWSE_CAPTION);
    sizes.flash = button(FLASH_CAPTION);
    sizes.erase = button(ERASE_CAPTION);
    sizes.log_width = chars(70) + scroll_bar + px(12);
    sizes.log_height = 20 * text.tmHeight + px(8);
    ::SelectObject(dc, old_font);
    ::ReleaseDC(window_, dc);
    return sizes;
}

// Moves all the controls in one batch, so that they do not visibly jump one after another. Runs on
// each WM_SIZE and after each measuring.
void Win32Window::lay_out() {
    if (sizes_.dpi == 0) return;  // not measured yet: the window is being made
    RECT client{};
    ::GetClientRect(window_, &client);
    const auto placed = win32::lay_out(sizes_, {client.right, client.bottom});
    HDWP moves = ::BeginDeferWindowPos(static_cast<int>(placed.size()));
    for (const auto& [id, r] : placed) {
        // A drop-down's height is that of its opened list; its closed box keeps the font's.
        const int height = r.bottom - r.top + (id == PORT_COMBO ? LIST_ROWS * sizes_.text_height : 0);
        // DeferWindowPos returns null when it fails, and the batch is then lost: the rest are
        // skipped and EndDeferWindowPos must not be called.
        if (moves != nullptr)
            moves = ::DeferWindowPos(moves, control(id), nullptr, r.left, r.top, r.right - r.left, height,
                                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (moves != nullptr) ::EndDeferWindowPos(moves);
    ::InvalidateRect(window_, nullptr, TRUE);
}

// The icon file's picture in the title bar and the taskbar, in the sizes of the window's DPI;
// without the file the class keeps the program's own icon, the same picture.
void Win32Window::set_icons() {
    const auto path = wide(resource_path(ICON_FILE));
    const auto load = [&](int metric) {
        // Asks the window for its DPI instead of using dpi_, which the constructor sets only after
        // its call of this method.
        const int size = ::GetSystemMetricsForDpi(metric, ::GetDpiForWindow(window_));
        return static_cast<HICON>(::LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE));
    };
    const HICON big = load(SM_CXICON), small = load(SM_CXSMICON);
    // Both pictures or neither: when one fails to load, the other is freed and the icons already
    // in use stay.
    if (big == nullptr || small == nullptr) {
        if (big != nullptr) ::DestroyIcon(big);
        if (small != nullptr) ::DestroyIcon(small);
        return;
    }
    ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    // The former icons are freed only now that the window shows the new ones. Icons loaded from a
    // file without LR_SHARED belong to this object.
    if (big_icon_ != nullptr) ::DestroyIcon(big_icon_);
    if (small_icon_ != nullptr) ::DestroyIcon(small_icon_);
    big_icon_ = big;
    small_icon_ = small;
}

// Windows may end the process once WM_ENDSESSION is answered, so this does not return to the main
// loop but pumps messages itself until the window is gone. The timer and the worker's closing
// message thus still get through while the rules wind up.
void Win32Window::end_session() {
    rules_.stop_and_quit();
    MSG message{};
    while (::IsWindow(window_)) {
        // This loop has taken the WM_QUIT out of the queue, so it is posted again; otherwise run()
        // would wait for it forever.
        if (::GetMessageW(&message, nullptr, 0, 0) <= 0) {
            ::PostQuitMessage(static_cast<int>(message.wParam));  // for the main loop
            break;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

FieldTexts Win32Window::read_fields() {
    const HWND combo = control(PORT_COMBO);
    std::string port;
    // With no entry selected the port stays an empty string.
    if (const auto index = ::SendMessageW(combo, CB_GETCURSEL, 0, 0); index != CB_ERR) {
        std::wstring entry(static_cast<std::size_t>(::SendMessageW(combo, CB_GETLBTEXTLEN, index, 0)) + 1, L'\0');
        entry.resize(static_cast<std::size_t>(
            ::SendMessageW(combo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(entry.data()))));
        port = utf8_from_wide(entry);
    }
    return {port, text_of(control(RETRY_EDIT)), text_of(control(FIRMWARE_EDIT))};
}

void Win32Window::set_field_text(TextField field, const std::string& text) {
    ::SetWindowTextW(control(field == TextField::Retry ? RETRY_EDIT : FIRMWARE_EDIT), wide(text).c_str());
}

// Refills the list from scratch. When `selected` is not among the names, the index stays -1, which
// makes CB_SETCURSEL clear the selection instead of falling back to another port.
void Win32Window::set_ports(const std::vector<std::string>& names, const std::string& selected) {
    const HWND combo = control(PORT_COMBO);
    ::SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    WPARAM selection = static_cast<WPARAM>(-1);
    for (const auto& name : names) {
        const auto index = ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(name).c_str()));
        if (name == selected) selection = static_cast<WPARAM>(index);
    }
    ::SendMessageW(combo, CB_SETCURSEL, selection, 0);
}

void Win32Window::set_actions_enabled(bool enabled) {
    const HWND flash = control(FLASH_BUTTON), erase = control(ERASE_BUTTON);
    // A disabled control keeps no focus, and with none the keyboard would reach nothing.
    if (!enabled && (::GetFocus() == flash || ::GetFocus() == erase)) ::SetFocus(control(LOG_EDIT));
    ::EnableWindow(flash, enabled);
    ::EnableWindow(erase, enabled);
}

void Win32Window::clear_log() { ::SetWindowTextW(control(LOG_EDIT), L""); }

// EM_REPLACESEL writes at the selection, so the selection is moved to the end for the insertion
// and put back afterwards. With 10 characters in the log and 2 to 5 selected, the line goes in at
// 10 and 2 to 5 are selected again. The message works on a read-only control too, and FALSE keeps
// the insertion out of the undo buffer.
void Win32Window::append_log(const std::string& line) {
    const HWND log = control(LOG_EDIT);
    DWORD start = 0, end = 0;
    ::SendMessageW(log, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    const auto length = static_cast<WPARAM>(::GetWindowTextLengthW(log));
    ::SendMessageW(log, EM_SETSEL, length, static_cast<LPARAM>(length));
    ::SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(log_line(line).c_str()));
    ::SendMessageW(log, EM_SETSEL, start, static_cast<LPARAM>(end));  // the user's selection back
    ::SendMessageW(log, WM_VSCROLL, SB_BOTTOM, 0);
}

// The range is set before the position, because the bar clamps a position to the range it has at
// that moment.
void Win32Window::set_progress(int maximum, int value, const std::string& label) {
    const HWND bar = control(PROGRESS_BAR);
    ::SendMessageW(bar, PBM_SETRANGE32, 0, maximum);
    ::SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(value), 0);
    ::SetWindowTextW(control(PROGRESS_LABEL), wide(label).c_str());
}

void Win32Window::show_error(const std::string& title, const std::string& text) {
    ::MessageBoxW(window_, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONERROR);
}

// True only for a press of the stop button. Escape gives IDCANCEL, and a dialog that cannot be
// shown counts as keeping the job.
bool Win32Window::ask_stop_job(const StopQuestion& question) {
    // The configuration holds bare pointers into these strings, so they are named variables that
    // live until the dialog is closed.
    const auto title = wide(question.title), text = wide(question.text);
    const auto keep = wide(question.keep), stop = wide(question.stop);
    const TASKDIALOG_BUTTON buttons[] = {{KEEP_BUTTON, keep.c_str()}, {STOP_BUTTON, stop.c_str()}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = window_;
    config.hInstance = instance_;
    // Escape and the box's close control answer as the default does: keep the job.
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW | TDF_USE_HICON_MAIN;
    config.hMainIcon = ::LoadIconW(nullptr, IDI_QUESTION);
    config.pszWindowTitle = title.c_str();
    config.pszContent = text.c_str();
    config.cButtons = 2;
    config.pButtons = buttons;
    config.nDefaultButton = KEEP_BUTTON;
    int pressed = 0;
    return SUCCEEDED(::TaskDialogIndirect(&config, &pressed, nullptr, nullptr)) && pressed == STOP_BUTTON;
}

std::optional<std::string> Win32Window::ask_firmware_path(const std::string& title,
                                                          const std::vector<FileFilter>& filters) {
    const auto filter = dialog_filters(filters), wide_title = wide(title);
    // All nulls, so the dialog opens with no file name filled in; the chosen path is written back
    // into the same buffer.
    std::wstring path(32768, L'\0');  // the longest path Windows has
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window_;
    dialog.lpstrFilter = filter.c_str();
    // Filters are counted from 1.
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = static_cast<DWORD>(path.size());
    dialog.lpstrTitle = wide_title.c_str();
    // OFN_NOCHANGEDIR: the resource directory's fall-back is the working directory.
    dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    // Cancelling and a failure of the dialog both come back as no path.
    if (!::GetOpenFileNameW(&dialog)) return std::nullopt;
    // The buffer keeps its full length whatever was chosen, so the text is cut at its first null.
    path.resize(path.find(L'\0'));
    return utf8_from_wide(path);
}

// Posted, so the current handler finishes first, and closing goes through WM_CLOSE and the rules'
// consent like a click on the close box.
void Win32Window::close_window() { ::PostMessageW(window_, WM_CLOSE, 0, 0); }

// Starting it again while it runs replaces the pending timer, as both have the same ID; there is
// never a second one.
void Win32Window::start_timer(int milliseconds) {
    ::SetTimer(window_, POLL_TIMER, static_cast<UINT>(milliseconds), nullptr);
}

// The previous worker must have been joined: assigning to a std::thread that is still joinable
// terminates the program.
void Win32Window::start_worker(std::function<void()> body) { worker_ = std::thread(std::move(body)); }

// Does nothing without a worker or after an earlier join. It blocks its caller, so on the window's
// thread no message is handled until the body returns.
void Win32Window::join_worker() {
    if (worker_.joinable()) worker_.join();
}

// Posting returns at once and leaves the handling to the window's thread. A SendMessageW would
// make the worker wait for that thread, which may itself be waiting in join_worker().
void Win32Window::post_job_ended() { ::PostMessageW(window_, WM_JOB_ENDED, 0, 0); }

}  // namespace tamrixisp::win32
