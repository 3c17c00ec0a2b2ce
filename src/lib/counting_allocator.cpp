// Placeholder: the counting allocator replaces this file.
