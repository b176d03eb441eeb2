// Class names for the widgets: clsx's conditional joining, then
// tailwind-merge so a later utility wins over an earlier one of the same kind
// (a caller's "px-4" replaces a widget's "px-3" instead of both landing).
import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

export function merge_classes(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
