// The widgets' icons: the nav's icon keys and the few the widgets draw
// themselves, from the lucide set (imported by name, so only these land in
// the bundle).
import {
  Activity, Bell, Bot, Building2, ChevronDown, ChevronsUpDown, CircleX, Code, CreditCard, EyeOff, FileBadge, FileText, Globe, HeartPulse,
  House, IdCard, KeyRound, KeySquare, Laptop, Layers, LoaderCircle, Lock, LockOpen, Plus, Radar, Search, Server, Settings, Share2,
  ShieldCheck, Smartphone, Star, Trash2, UserRound, type LucideIcon,
} from 'lucide-react';

export const NAV_ICONS: Record<string, LucideIcon> = {
  home: House, all: Layers, favourites: Star, recent: Activity, activity: Activity, documents: FileBadge, document: FileBadge,
  sharing: Share2, agents: Bot, devices: Laptop, health: HeartPulse, breach: Radar, security: ShieldCheck, accounts: Building2,
  settings: Settings, trash: Trash2, login: Globe, server: Server, api_secret: Code, secure_note: FileText, signing_key: KeyRound,
  identity: IdCard, payment_card: CreditCard, key: KeySquare,
};

export const navIcon = (key: string): LucideIcon => NAV_ICONS[key] ?? KeyRound;

export { Bell, ChevronDown, ChevronsUpDown, CircleX, EyeOff, LoaderCircle, Lock, LockOpen, Plus, Search, Smartphone, UserRound };
