// The records a bar notebook keeps: page rows, catalogs of rows and buttons,
// each in an owning array. Every element lives in its own allocation, so a
// pointer to one (the tab control keeps the hovered and pressed ones) stays
// valid while other elements are added or removed.
#pragma once

#include <wx/bitmap.h>
#include <wx/debug.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

#include <memory>
#include <vector>

class wxImageList;
class wxWindow;

template <class T, const char* Name>
class CBarRecordArray {
 public:
  CBarRecordArray() = default;
  CBarRecordArray(const CBarRecordArray& other) { *this = other; }
  CBarRecordArray& operator=(const CBarRecordArray& other) {
    if (this != &other) {
      std::vector<std::unique_ptr<T>> copies;
      copies.reserve(other.items.size());
      for (const auto& item : other.items) {
        copies.push_back(std::make_unique<T>(*item));
      }
      items = std::move(copies);
    }
    return *this;
  }

  size_t GetCount() const { return items.size(); }
  bool IsEmpty() const { return items.empty(); }

  // Unchecked: callers compare with GetCount first.
  T& Item(size_t index) { return *items[index]; }
  const T& Item(size_t index) const { return *items[index]; }
  T& operator[](size_t index) { return Item(index); }
  const T& operator[](size_t index) const { return Item(index); }

  void Add(const T& item) { items.push_back(std::make_unique<T>(item)); }
  // Appends when index is not below the count.
  void Insert(const T& item, size_t index) {
    if (index >= items.size()) {
      Add(item);
      return;
    }
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(index), std::make_unique<T>(item));
  }
  void RemoveAt(size_t index) {
    if (index >= items.size()) {
      wxFAIL_MSG(wxString::Format("bad index in %s::RemoveAt()", Name));
      return;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  }
  void Clear() { items.clear(); }

  // Index of the element at that address, -1 when it is not one of ours.
  int IndexOf(const T* item) const {
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].get() == item) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  template <class Base, class Ref>
  class Iterator {
   public:
    explicit Iterator(Base it) : it(it) {}
    Ref operator*() const { return **it; }
    Iterator& operator++() {
      ++it;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return it != other.it; }

   private:
    Base it;
  };
  using iterator = Iterator<typename std::vector<std::unique_ptr<T>>::iterator, T&>;
  using const_iterator = Iterator<typename std::vector<std::unique_ptr<T>>::const_iterator, const T&>;
  iterator begin() { return iterator(items.begin()); }
  iterator end() { return iterator(items.end()); }
  const_iterator begin() const { return const_iterator(items.begin()); }
  const_iterator end() const { return const_iterator(items.end()); }

 private:
  std::vector<std::unique_ptr<T>> items;
};

inline constexpr char kBarPageArrayName[] = "CBarNotebookPageArray";
inline constexpr char kBarCatalogArrayName[] = "CBarCatalogArray";
inline constexpr char kBarButtonArrayName[] = "CBarTabContainerButtonArray";

// One row of the bar, or one page of the plain page list.
struct CBarNotebookPage {
  int id = -1;                  // the caller's page id; -1 for plain pages
  wxWindow* window = nullptr;   // not owned
  wxString caption;
  wxString tooltip;
  wxBitmap bitmap;
  wxRect rect;                  // written by each drawing of the row
  bool hover = false;
  bool active = false;
};
using CBarNotebookPageArray = CBarRecordArray<CBarNotebookPage, kBarPageArrayName>;

// A header band with its rows.
struct CBarCatalog {
  wxString caption;
  wxBitmap bitmap;
  wxRect rect;        // header band and rows, set by the layout
  wxRect headerRect;  // set by the layout
  wxRect buttonRect;  // the expand/collapse glyph, written by each drawing
  wxImageList* imageList = nullptr;  // the caller's page icons; not owned
  CBarNotebookPageArray pages;
  bool collapsed = false;
  bool hover = false;  // the mouse is over the glyph
};
using CBarCatalogArray = CBarRecordArray<CBarCatalog, kBarCatalogArrayName>;

struct CBarTabContainerButton {
  int id = 0;
  int curState = 0;
  int location = 0;  // wxLEFT or wxRIGHT
  wxBitmap bitmap;
  wxBitmap disBitmap;
  wxRect rect;
};
using CBarTabContainerButtonArray = CBarRecordArray<CBarTabContainerButton, kBarButtonArrayName>;
