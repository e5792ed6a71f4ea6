#pragma once

namespace web {

/// A place in a circular, doubly linked list whose head is a node of the same kind, so that
/// joining and leaving allocate nothing and take no search: `T` derives from RingNode<T>. Used
/// by the lists a thread keeps of its own connections (the task queue's line, the quiet ring, the
/// deadlines).
/// A node leaves its list when it is destroyed.
template <class T>
class RingNode {
 public:
  RingNode() = default;
  ~RingNode() { Unlink(); }
  RingNode(const RingNode&) = delete;
  RingNode& operator=(const RingNode&) = delete;

  /// Whether it is in a list (for a head: whether it heads one).
  bool Linked() const { return next_ != nullptr; }
  /// Leaves its list, if it is in one.
  void Unlink() {
    if (!Linked()) return;
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = nullptr;
  }

  // For a head.
  /// Makes it the head of an empty list.
  void MakeHead() { prev_ = next_ = this; }
  bool Empty() const { return next_ == this; }
  /// The node that has been in the list longest; the list must not be empty.
  T& First() const { return static_cast<T&>(*next_); }
  /// Puts `node` last, out of any list it was in.
  void PushBack(T& node) {
    RingNode& added = node;
    added.Unlink();
    added.prev_ = prev_;
    added.next_ = this;
    prev_->next_ = &added;
    prev_ = &added;
  }

 private:
  RingNode* prev_ = nullptr;  // both null: in no list
  RingNode* next_ = nullptr;
};

}  // namespace web
