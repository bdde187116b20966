/*
 * Shows a CPU texture in an SDL window, with a progress bar under the picture. Open picks a video
 * driver, starts SDL video and makes the window and its renderer; Show then redraws the whole
 * window on each call. Upload keeps an SDL copy of the last texture and refreshes it only when the
 * source has changed. TakeEvents has to be called regularly, since it is also what lets SDL
 * process the window's messages.
 */
#include "PrismWindow.h"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>

namespace prism {

namespace {

// A variable that is set but empty counts as unset.
bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The keys a viewer has, by the name script sees.
const char* KeyName(SDL_Keycode key) {
  // Keys not listed give null, and TakeEvents drops them.
  switch (key) {
    case SDLK_SPACE: return "space";
    case SDLK_LEFT: return "left";
    case SDLK_RIGHT: return "right";
    case SDLK_HOME: return "home";
    case SDLK_l: return "l";
    case SDLK_m: return "m";
    case SDLK_UP: return "up";
    case SDLK_DOWN: return "down";
    case SDLK_q: return "q";
    case SDLK_ESCAPE: return "escape";
    default: return nullptr;
  }
}

// The largest size of `width` x `height` (aspect kept, never enlarged) whose
// picture and bar fit within `room`.
void FitInto(const SDL_Rect& room, int32_t width, int32_t height, int* outWidth, int* outHeight) {
  const double roomHeight = std::max(1, room.h - PrismWindow::kBarHeight);
  // The tighter side decides. With 1920 x 1080 left for the picture, 3840 x 2160 scales by 0.5 to
  // 1920 x 1080, and 3840 x 1080 also by 0.5 to 1920 x 540. The 1.0 keeps small pictures at their
  // own size.
  const double scale = std::min({1.0, room.w / static_cast<double>(width), roomHeight / height});
  *outWidth = std::max(1, static_cast<int>(width * scale));
  *outHeight = std::max(1, static_cast<int>(height * scale));
}

// The window's size for a width x height picture on the first display.
void WindowSizeFor(int32_t width, int32_t height, int* windowWidth, int* windowHeight) {
  SDL_Rect room{0, 0, width, height + PrismWindow::kBarHeight};
  // Without usable bounds the room is the picture plus the bar, which gives a scale of 1. It is
  // set afresh in case the failed call changed it.
  if (SDL_GetDisplayUsableBounds(0, &room) != 0) room = SDL_Rect{0, 0, width, height + PrismWindow::kBarHeight};
  FitInto(room, width, height, windowWidth, windowHeight);
  *windowHeight += PrismWindow::kBarHeight;
}

}  // namespace

void PrismWindow::Deleters::operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
void PrismWindow::Deleters::operator()(SDL_Renderer* renderer) const { SDL_DestroyRenderer(renderer); }
void PrismWindow::Deleters::operator()(SDL_Texture* texture) const { SDL_DestroyTexture(texture); }

// Balances the one SDL_InitSubSystem call in Open. SDL counts these calls, so other users of the
// video subsystem keep it running.
PrismWindow::VideoSubsystem::~VideoSubsystem() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

std::unique_ptr<PrismWindow> PrismWindow::Open(const std::string& title, int32_t width, int32_t height,
                                               std::string* error) {
  if (width <= 0 || height <= 0) {
    *error = "the picture has no size";
    return nullptr;
  }
  // Left to itself, SDL falls back to its offscreen driver where no display
  // answers, and the window would open unseen: only the desktop's own
  // drivers are tried, unless SDL_VIDEODRIVER names one.
  if (!IsSet("SDL_VIDEODRIVER")) {
    // SDL tries the listed drivers in order: with both variables set the list is "x11,wayland", so
    // X11 comes first. The hint has to be set before SDL_InitSubSystem, which chooses the driver.
    std::string drivers;
    if (IsSet("DISPLAY")) drivers = "x11";
    if (IsSet("WAYLAND_DISPLAY")) drivers += drivers.empty() ? "wayland" : ",wayland";
    if (drivers.empty()) {
      *error = "there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
      return nullptr;
    }
    SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
  }
  // Held from here on so that an early return below also frees whatever has been made by then.
  std::unique_ptr<PrismWindow> window(new PrismWindow);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    const char* display = std::getenv("DISPLAY");
    *error = std::string("no display could be opened (DISPLAY=") + (display ? display : "") + "): " + SDL_GetError();
    return nullptr;
  }
  // Made only once the subsystem has started; otherwise its destructor would undo an init that
  // never succeeded.
  window->m_video.reset(new VideoSubsystem);

  int windowWidth = 0, windowHeight = 0;
  WindowSizeFor(width, height, &windowWidth, &windowHeight);
  // Scaled pictures are filtered; at their own size they are copied exactly.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  window->m_window.reset(SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, windowWidth,
                                          windowHeight, SDL_WINDOW_RESIZABLE));
  if (!window->m_window) {
    *error = std::string("no window could be opened: ") + SDL_GetError();
    return nullptr;
  }
  // No vsync: the host paces its own frames, and a present must not hold
  // the host frame back.
  window->m_renderer.reset(SDL_CreateRenderer(window->m_window.get(), -1, 0));
  if (!window->m_renderer) {
    *error = std::string("no renderer for the window: ") + SDL_GetError();
    return nullptr;
  }
  return window;
}

PrismWindow::~PrismWindow() = default;

void PrismWindow::SetTitle(const std::string& title) { SDL_SetWindowTitle(m_window.get(), title.c_str()); }

// Sizes the window afresh for a new picture and centres it again, which discards a size or place
// the user gave it. Sizes that aren't positive change nothing.
void PrismWindow::Fit(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  int windowWidth = 0, windowHeight = 0;
  WindowSizeFor(width, height, &windowWidth, &windowHeight);
  SDL_SetWindowSize(m_window.get(), windowWidth, windowHeight);
  SDL_SetWindowPosition(m_window.get(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
}

void PrismWindow::GetSize(int32_t* width, int32_t* height) {
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(m_renderer.get(), &w, &h);
  *width = w;
  *height = h;
}

// Brings m_texture up to date with `texture`; false when the texture is destroyed or SDL fails,
// and Show then leaves the picture area black. The SDL texture is made again only when the size
// changes.
bool PrismWindow::Upload(IPrismTextureReadback* texture) {
  const uint8_t* pixels = texture->Pixels();
  if (!pixels) return false;
  const int32_t width = texture->GetWidth();
  const int32_t height = texture->GetHeight();
  if (!m_texture || width != m_textureWidth || height != m_textureHeight) {
    // ARGB8888 is the B, G, R, A byte order of a BGRA8 texture on a
    // little-endian machine, so the pixels go over as they are.
    m_texture.reset(SDL_CreateTexture(m_renderer.get(), SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width,
                                      height));
    if (!m_texture) return false;
    m_textureWidth = width;
    m_textureHeight = height;
    // The new SDL texture has no picture yet; forgetting the shown one forces the upload below.
    m_shownTexture = nullptr;
  }
  const uint64_t updates = texture->UpdateCount();
  // The same texture with the same count needs no copy: shown at count 5, it is skipped while the
  // count stays 5 and copied at 6.
  if (m_shownTexture == texture && m_shownUpdates == updates) return true;
  if (SDL_UpdateTexture(m_texture.get(), nullptr, pixels, width * 4) != 0) return false;
  // Recorded only after a successful upload, so a failed one is tried again at the next Show.
  m_shownTexture = texture;
  m_shownUpdates = updates;
  return true;
}

void PrismWindow::Show(IPrismTextureReadback* texture, double played, double downloaded) {
  SDL_Renderer* renderer = m_renderer.get();
  int outWidth = 0, outHeight = 0;
  SDL_GetRendererOutputSize(renderer, &outWidth, &outHeight);
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);

  // At least 1, even when the window is no taller than the bar.
  const int pictureHeight = std::max(1, outHeight - kBarHeight);
  if (texture && Upload(texture)) {
    int shownWidth = 0, shownHeight = 0;
    FitInto(SDL_Rect{0, 0, outWidth, outHeight}, m_textureWidth, m_textureHeight, &shownWidth, &shownHeight);
    if (outWidth >= m_textureWidth && pictureHeight >= m_textureHeight) {
      shownWidth = m_textureWidth;  // never enlarged: a window made larger letterboxes
      shownHeight = m_textureHeight;
    }
    // Centres the picture in the area above the bar: 640 wide in a 1280 wide window starts at x =
    // 320.
    const SDL_Rect target{(outWidth - shownWidth) / 2, (pictureHeight - shownHeight) / 2, shownWidth, shownHeight};
    SDL_RenderCopy(renderer, m_texture.get(), nullptr, &target);
  }

  // Script's values arrive unchecked. 1.7 becomes 1 and -0.2 becomes 0; a NaN also becomes 0,
  // because std::max keeps its first argument when the comparison is false.
  auto fraction = [](double value) { return std::min(1.0, std::max(0.0, value)); };
  const int barTop = outHeight - kBarHeight;
  const SDL_Rect bar{0, barTop, outWidth, kBarHeight};
  const SDL_Rect loaded{0, barTop, static_cast<int>(outWidth * fraction(downloaded)), kBarHeight};
  // One pixel lower and two shorter than the bar, and drawn last, so the downloaded part stays
  // visible as an edge above and below the played part.
  const SDL_Rect done{0, barTop + 1, static_cast<int>(outWidth * fraction(played)), kBarHeight - 2};
  SDL_SetRenderDrawColor(renderer, 48, 48, 48, 255);
  SDL_RenderFillRect(renderer, &bar);
  SDL_SetRenderDrawColor(renderer, 120, 120, 120, 255);
  SDL_RenderFillRect(renderer, &loaded);
  SDL_SetRenderDrawColor(renderer, 230, 60, 40, 255);
  SDL_RenderFillRect(renderer, &done);
  SDL_RenderPresent(renderer);
}

std::vector<std::string> PrismWindow::TakeEvents() {
  std::vector<std::string> events;
  const uint32_t id = SDL_GetWindowID(m_window.get());
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    // SDL also sends SDL_QUIT when the last window is closed, so one click can put "close" in the
    // list twice.
    if (event.type == SDL_QUIT) {
      events.push_back("close");
    } else if (event.type == SDL_WINDOWEVENT && event.window.windowID == id &&
               event.window.event == SDL_WINDOWEVENT_CLOSE) {
      events.push_back("close");
    } else if (event.type == SDL_KEYDOWN && event.key.windowID == id && !event.key.repeat) {
      if (const char* name = KeyName(event.key.keysym.sym)) events.push_back(name);
    }
  }
  return events;
}

}  // namespace prism
