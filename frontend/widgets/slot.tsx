import { useLayoutEffect, useRef } from 'react';

/**
 * A first-generation node inside a widget. The node is moved in only when it
 * is not already the slot's one child, so its focus, selection and typed text
 * survive every redraw of the widget around it.
 */
export function DomSlot({ node, className }: { node: Node | null | undefined; className?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const div = ref.current;
    if (!div) return;
    if (!node) { if (div.firstChild) div.replaceChildren(); return; }
    if (div.childNodes.length !== 1 || div.firstChild !== node) div.replaceChildren(node);
  });
  return <div ref={ref} data-dom-slot="" className={className} />;
}

