// A desktop window that shows a CPU texture as the engine's renderer would
// put it on screen: the picture scaled to fit (aspect kept), a thin bar
// under it for two fractions (how far playback is, how far the download
// is), and the keys a viewer presses. SDL2 on whatever display the desktop
// has; the module never sees it.
//
// Script thread only: SDL's video calls stay on the thread that opened the
// window, and the texture it reads belongs to that thread too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "prism/IPrismTextureRes.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace prism {

class PrismWindow {
 public:
  static constexpr int kBarHeight = 6;

  // A window for a width x height picture: that size when it fits the
  // display's usable area, else scaled down to fit it. nullptr, with the
  // reason in `error`, when there is no display or SDL cannot open one.
  static std::unique_ptr<PrismWindow> Open(const std::string& title, int32_t width, int32_t height,
                                           std::string* error);
  ~PrismWindow();
  PrismWindow(const PrismWindow&) = delete;
  PrismWindow& operator=(const PrismWindow&) = delete;

  void SetTitle(const std::string& title);
  // Sizes the window for a width x height picture as Open does.
  void Fit(int32_t width, int32_t height);

  // Draws `texture` (borrowed; nullptr draws black), uploading its pixels
  // only when they changed since the last call, then the bar: `played` and
  // `downloaded` are fractions of the whole, clamped to 0..1.
  void Show(IPrismTextureReadback* texture, double played, double downloaded);

  // What the viewer did since the last call, oldest first: key names
  // ("space", "left", "right", "home", "l", "m", "up", "down", "q", "escape")
  // and "close" for the window's close button. Other keys are left out.
  std::vector<std::string> TakeEvents();

  // The window's client area in pixels, the bar included.
  void GetSize(int32_t* width, int32_t* height);

 private:
  struct Deleters {
    void operator()(SDL_Window* window) const;
    void operator()(SDL_Renderer* renderer) const;
    void operator()(SDL_Texture* texture) const;
  };

  PrismWindow() = default;
  // Brings m_texture up to `texture`'s pixels; false when it cannot.
  bool Upload(IPrismTextureReadback* texture);

  // Declared in destruction order's reverse: the texture goes before its
  // renderer, the renderer before its window, and the video subsystem last.
  struct VideoSubsystem {
    ~VideoSubsystem();
  };
  std::unique_ptr<VideoSubsystem> m_video;
  std::unique_ptr<SDL_Window, Deleters> m_window;
  std::unique_ptr<SDL_Renderer, Deleters> m_renderer;
  std::unique_ptr<SDL_Texture, Deleters> m_texture;
  // What m_texture holds, so that an unchanged picture is not sent again.
  const void* m_shownTexture = nullptr;
  uint64_t m_shownUpdates = 0;
  int32_t m_textureWidth = 0;
  int32_t m_textureHeight = 0;
};

}  // namespace prism
