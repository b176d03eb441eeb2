// Where the second-generation widgets live in the page: one React root per
// slot, made once and never unmounted, drawn synchronously so the slot's
// document is current when `draw` returns.
import type { ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import { element } from '../ui/kit';
import { Sidebar, type SidebarProps } from './sidebar';
import { TopBar, type TopBarProps } from './topbar';
import { UnlockCard, VidorHeader, type UnlockCardProps, type VidorHeaderProps } from './cards';

export type Slot = 'side' | 'top' | 'unlock' | 'header';

export class ViewHost {
  readonly slots: Record<Slot, HTMLDivElement>;
  private readonly roots = new Map<Slot, Root>();

  constructor() {
    this.slots = {
      side: element('div', { class: 'v2side' }),
      top: element('div', { class: 'v2top' }),
      unlock: element('div', { class: 'v2unlock', 'data-home': 'unlock' }),
      header: element('div', { class: 'v2header' }),
    };
  }

  draw(slot: Slot, tree: ReactNode): void {
    let root = this.roots.get(slot);
    if (!root) {
      root = createRoot(this.slots[slot]);
      this.roots.set(slot, root);
    }
    const r = root;
    flushSync(() => r.render(tree));
  }

  sidebar(props: SidebarProps): void { this.draw('side', <Sidebar {...props} />); }
  topBar(props: TopBarProps): void { this.draw('top', <TopBar {...props} />); }
  unlockCard(props: UnlockCardProps): void { this.draw('unlock', <UnlockCard {...props} />); }
  vidorHeader(props: VidorHeaderProps): void { this.draw('header', <VidorHeader {...props} />); }
}

export { DomSlot } from './slot';
