// Class names for the widgets: clsx's conditional joining, then
// tailwind-merge so a later utility wins over an earlier one of the same kind
// (a caller's "px-4" replaces a widget's "px-3" instead of both landing).
// The merge is told the theme's own radius and shadow names (rounded-v-pill,
// shadow-v-2), which it would otherwise not know as the same kind.
import { clsx, type ClassValue } from 'clsx';
import { extendTailwindMerge } from 'tailwind-merge';

const merge = extendTailwindMerge({
  extend: { theme: { radius: ['v-sm', 'v-md', 'v-lg', 'v-pill'], shadow: ['v-1', 'v-2'] } },
});

export function merge_classes(...inputs: ClassValue[]): string {
  return merge(clsx(inputs));
}
